// The reading state of a handler that decodes a sequence of frames (AVIF,
// JPEG XL, ANI): where the reader is, how many frames there are, how long
// each shows and how often the whole plays.
#pragma once

#include <QImage>
#include <QList>

namespace pixo {

// How a sequence behaves at its edges; the defaults suit frames that a
// codec decodes one from the other.
struct SequenceTraits
{
    // Every frame decodes on its own, so one that fails is passed over:
    // its read fails and the next read goes on with the frame after it.
    bool independentFrames = false;
    // The frame number counts the frames handed out and stays past the
    // last one (imageCount()) instead of wrapping; no jump goes past the
    // last frame.
    bool stopsAtEnd = false;
    // A single frame is an animation too: it has a delay and a loop
    // count, and is read once.
    bool alwaysAnimation = false;
    // Before the first read the delay is the last frame's, the one that
    // leads back to the start.
    bool delayBeforeFirstIsLast = false;
    // The count is the header's: frames the data holds beyond it are
    // read too, each with the last frame's delay.
    bool readsBeyondCount = false;
};

// The state machine every sequence handler holds. The handler drives its codec;
// the sequence only says which frame comes next and when the reading is over:
//
//   Fresh       nothing read yet (an empty device stays Fresh)
//   HeaderRead  the header parsed, the frames not yet counted
//   Ready       the frames known (setFrames); read() decodes frame current()
//   Finished    the last frame was handed out: read() fails until a jump
//               (a still image hands out its one frame again)
//   Failed      a library step or the data failed; every call fails
//
// After the last frame of an animation read() fails, so that
// `while (reader.read(&image))` ends; jumpToImage()/jumpToNextImage() start
// over. current() is then 0 again: the handler rewinds its decoder there.
// Traits change this where a format's files behave otherwise.
class Sequence
{
public:
    enum State { Fresh, HeaderRead, Ready, Finished, Failed };

    using Traits = SequenceTraits;

    explicit Sequence(Traits traits = {})
        : m_traits(traits)
    {
    }
    const Traits &traits() const { return m_traits; }

    State state() const { return m_state; }
    void setState(State state) { m_state = state; }
    // Sets Failed; returns false, for `return sequence.fail();`.
    bool fail()
    {
        m_state = Failed;
        return false;
    }
    // The header is parsed and nothing has failed.
    bool hasHeader() const { return m_state == HeaderRead || m_state == Ready || m_state == Finished; }
    // The frames are counted: setFrames() was called.
    bool hasFrames() const { return m_state == Ready || m_state == Finished; }

    // The frames are known: one delay (milliseconds) per frame, and the loop
    // count in Qt's sense (-1 endless, 0 played once, n repeated n times).
    // Reading starts at frame 0; state Ready.
    void setFrames(const QList<int> &delays, int loops);

    int imageCount() const { return int(m_delays.size()); }
    bool isAnimation() const { return m_delays.size() > 1 || (m_traits.alwaysAnimation && !m_delays.isEmpty()); }
    // The frame the next read() hands out.
    int current() const { return m_current; }
    // The frame last decoded and held by the handler, -1 for none.
    int held() const { return m_held; }
    // Whether read() has nothing left to hand out: past the last frame of an
    // animation (unless the data may hold more).
    bool atEnd() const { return m_state == Finished && isAnimation() && !m_traits.readsBeyondCount; }

    // Frame current() was decoded and handed out: moves on to the next one.
    // True when that was the last frame: state Finished and current() is 0
    // (the handler rewinds its decoder; past it, with stopsAtEnd); otherwise Ready.
    bool frameRead();
    // Whether jumpToNextImage() may move on: always, unless stopsAtEnd and
    // current() is the last frame or past it.
    bool hasNext() const { return !m_traits.stopsAtEnd || m_current + 1 < imageCount(); }
    // jumpToNextImage(): the frame after current(), frame 0 past the last;
    // true when it wrapped (the handler rewinds). State Ready.
    bool next();
    // jumpToImage(): false when the index is out of range; otherwise the
    // next read() gives that frame. State Ready.
    bool jumpTo(int index);

    // QImageIOHandler's answers. The delay is that of the frame last handed
    // out (before any, of the first); 0 for a still image.
    int nextImageDelay() const;
    int loopCount() const { return isAnimation() ? m_loops : 0; }
    int currentImageNumber() const;

private:
    Traits m_traits;
    State m_state = Fresh;
    QList<int> m_delays;
    int m_loops = 0;
    int m_current = 0;
    int m_held = -1;
};

// The Quality option of the sequence writers: above 100 is 100, a negative
// value (Qt's "default") is the format's default.
int clampQuality(int quality, int defaultQuality);

// Whether an image's samples need more than 8 bits to be written as they are:
// the 10-bit and 16-bit formats, and every format past 32 bits a pixel (the
// floating-point ones).
bool hasDeepSamples(const QImage &image);

// Worker threads for a codec library's thread pool: every core
// (QThread::idealThreadCount()), at least 1, at most 64.
int codecThreadCount();

} // namespace pixo
