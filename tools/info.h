// pixo info: what a file holds, from its header, in words a user knows.
#pragma once

#include <QStringList>

namespace pixocmd {

int info(const QStringList &args);

} // namespace pixocmd
