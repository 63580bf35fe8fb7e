/*
 * Tracks which frame of a sequence is read next and answers delay and position queries from that.
 * setFrames() comes first, since the moves compare m_current with the size of the delay list.
 * Reading also updates m_held; jumps leave it alone, so the delay stays that of the frame last
 * read.
 */
#include "sequence.h"

#include <QThread>

#include <algorithm>

namespace pixo {

void Sequence::setFrames(const QList<int> &delays, int loops)
{
    m_delays = delays;
    m_loops = loops;
    m_current = 0;
    m_held = -1;
    m_state = Ready;
}

bool Sequence::frameRead()
{
    m_held = m_current;
    if (m_current + 1 < imageCount()) {
        ++m_current;
        m_state = Ready;
        return false;
    }
    m_state = Finished;
    if (m_traits.stopsAtEnd) {
        // With 3 frames, reading frame 2 leaves 3; reading frame 3, beyond the count, leaves 4.
        m_current = std::max(m_current + 1, imageCount());
        return false;
    }
    m_current = 0;
    return true;
}

bool Sequence::next()
{
    m_state = Ready;
    if (m_current + 1 < imageCount()) {
        ++m_current;
        return false;
    }
    m_current = 0;
    return true;
}

bool Sequence::jumpTo(int index)
{
    if (index < 0 || index >= imageCount())
        return false;
    m_current = index;
    m_state = Ready;
    return true;
}

int Sequence::nextImageDelay() const
{
    if (!isAnimation())
        return 0;
    const int last = imageCount() - 1;
    if (m_held < 0)
        return m_delays.at(m_traits.delayBeforeFirstIsLast ? last : 0);
    // A frame read beyond the count takes the last delay: held 4 of 3 frames gives index 2.
    return m_delays.at(std::min(m_held, last));
}

int Sequence::currentImageNumber() const
{
    switch (m_state) {
    case Fresh:
        return -1;
    case HeaderRead:
    case Failed:
        return 0;
    default:
        return m_current;
    }
}

int clampQuality(int quality, int defaultQuality)
{
    if (quality > 100)
        return 100;
    return quality < 0 ? defaultQuality : quality;
}

bool hasDeepSamples(const QImage &image)
{
    switch (image.format()) {
    // The 10-bit formats and Grayscale16 have depths of 32 or less, so the depth test below would
    // miss them.
    case QImage::Format_BGR30:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_RGB30:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_Grayscale16:
        return true;
    default:
        return image.depth() > 32;
    }
}

int codecThreadCount()
{
    constexpr int MaxThreads = 64;
    return std::clamp(QThread::idealThreadCount(), 1, MaxThreads);
}

} // namespace pixo
