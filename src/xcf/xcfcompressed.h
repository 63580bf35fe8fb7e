// Documents GIMP saves compressed, by the file name's suffix (.xcf.gz,
// .xcf.bz2, .xcf.xz): the stream inside them.
#pragma once

#include "devicereader.h"

#include <QByteArray>

namespace pixo::xcf {

// The compressions, told by the stream's first bytes; bzip2 and xz only where
// the build has their libraries.
enum class Wrapper { None, Gzip, Bzip2, Xz };

// The compression of the bytes at the reader's position (which it leaves there).
Wrapper wrapperAt(pixo::DeviceReader &in);

// Decompresses the stream at the reader's position into `out`, up to `want`
// bytes (fewer when the stream ends first). False when the stream is broken,
// or when it holds more than `limit` bytes and `want` asked for all of them.
// Output that does not begin as an XCF document stops the work at once.
bool unwrap(Wrapper wrapper, pixo::DeviceReader &in, qint64 want, qint64 limit, QByteArray &out);

} // namespace pixo::xcf
