#include <media/stagefright/MediaCodecSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/foundation/AHandler.h>

#include <log/log.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace android {

namespace {

constexpr int32_t kDefaultBitRate = 128000;
constexpr int32_t kAacProfileLC = 2;  // OpenMAX AAC object type of AAC-LC
// Pause between reads when the source had nothing yet.
constexpr int64_t kRetryDelayUs = 10000;
// Longest silence put before audio whose capture began after the origin;
// a later start is left as a gap.
constexpr int64_t kMaxLeadingSilenceUs = 2000000;
// An origin this far from the first capture time is not on the capture
// clock; the start time is used instead.
constexpr int64_t kOtherClockUs = 30000000;

std::string avError(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, text, sizeof(text));
    return text;
}

// Waits for one message to be handled or dropped.
struct Completion : public RefBase {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
    bool handled = false;
    status_t result = UNKNOWN_ERROR;

    void finish(bool wasHandled, status_t status) {
        std::lock_guard<std::mutex> l(lock);
        done = true;
        handled = wasHandled;
        result = status;
        cond.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(lock);
        cond.wait(l, [this] { return done; });
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The looper side: reads the source, runs the encoder and keeps the frames
// for the reader.

struct MediaCodecSource::Puller : public AHandler {
    enum What : uint32_t { kWhatStart = 1, kWhatPull, kWhatStop, kWhatOrigin };
    enum State { kCreated, kStarted, kStopping, kEnded, kReleased };

    // An encoded frame with the capture time of its first decoded sample and
    // that sample's index in the input.
    struct Encoded {
        MediaBuffer* buffer = nullptr;
        int64_t captureUs = 0;
        int64_t firstSample = 0;
    };
    // Where a PCM buffer starts in the input, and its capture time.
    struct CaptureMark {
        int64_t sample;
        int64_t timeUs;
    };

    // Rides on every message; when the message goes without having been
    // handled (the looper stopped or refused it), the puller hears of it.
    struct Ticket : public RefBase {
        Ticket(const sp<Puller>& p, uint32_t w, const sp<Completion>& c) : puller(p), what(w), completion(c) {}
        ~Ticket() override {
            if (!handled) puller->onDropped(what);
            if (completion) completion->finish(handled, result);
        }
        sp<Puller> puller;
        uint32_t what;
        sp<Completion> completion;
        bool handled = false;
        status_t result = UNKNOWN_ERROR;
        sp<MetaData> params;
    };

    Puller(const sp<MediaSource>& src, int32_t rate, int32_t channels, int32_t bitRate)
        : source(src), sampleRate(rate), channelCount(channels), bitRate(bitRate) {}

    ~Puller() override {
        for (MediaBuffer* b : output) b->release();
        output.clear();
        dropHeld();
        av_packet_free(&packet);
        avcodec_free_context(&codec);
    }

    // Opens the encoder; false (with a log line) when it does not open.
    bool openEncoder() {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (aac == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: no AAC encoder available");
            return false;
        }
        codec = avcodec_alloc_context3(aac);
        packet = av_packet_alloc();
        if (codec == nullptr || packet == nullptr) return false;
        codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        codec->sample_rate = sampleRate;
        av_channel_layout_default(&codec->ch_layout, channelCount);
        codec->bit_rate = bitRate;
        codec->profile = FF_PROFILE_AAC_LOW;
        codec->time_base = AVRational{1, sampleRate};
        codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int err = avcodec_open2(codec, aac, nullptr);
        if (err < 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr,
                                "MediaCodecSource: the AAC encoder does not open for %d Hz, %d channels, %d bit/s: %s",
                                sampleRate, channelCount, bitRate, avError(err).c_str());
            return false;
        }
        if (codec->extradata == nullptr || codec->extradata_size < 2 || codec->frame_size <= 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: the AAC encoder gave no configuration");
            return false;
        }
        frameSize = codec->frame_size;
        priming = codec->initial_padding;
        nextPacketSample = -priming;
        return true;
    }

    // Posts `what` to this handler; false when the looper refused it (the
    // ticket then reports the drop).
    bool post(uint32_t what, int64_t delayUs = 0, const sp<Completion>& completion = nullptr,
              const sp<MetaData>& params = nullptr) {
        sp<AMessage> msg = new AMessage(what, sp<AHandler>(this));
        sp<Ticket> ticket = new Ticket(sp<Puller>(this), what, completion);
        ticket->params = params;
        msg->setObject("ticket", ticket);
        ticket.clear();
        const status_t err = msg->post(delayUs);
        msg.clear();  // the looper holds it now, or it goes here
        return err == OK;
    }

    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<RefBase> obj;
        if (!msg->findObject("ticket", &obj) || !obj) return;
        Ticket* ticket = static_cast<Ticket*>(obj.get());
        ticket->handled = true;
        switch (msg->what()) {
            case kWhatStart:
                ticket->result = onStart(ticket->params.get());
                break;
            case kWhatPull:
                onPull();
                break;
            case kWhatStop:
                finish(ERROR_END_OF_STREAM);
                ticket->result = OK;
                break;
            case kWhatOrigin:
                onOrigin();
                break;
            default:
                break;
        }
    }

    void onDropped(uint32_t what) {
        if (what == kWhatPull || what == kWhatStop || what == kWhatOrigin) {
            bool running;
            {
                std::lock_guard<std::mutex> l(lock);
                running = state == kStarted || state == kStopping;
            }
            if (!running) return;
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MediaCodecSource: the looper no longer runs; ending the encoded stream");
            source->stop();
            finish(ERROR_END_OF_STREAM);
        }
    }

    status_t onStart(MetaData* params) {
        const status_t err = source->start(params);
        if (err != OK) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: the capture source did not start (%d)",
                                err);
            return err;
        }
        int64_t startTimeUs = 0;
        if (params != nullptr) params->findInt64(kKeyTime, &startTimeUs);
        {
            std::lock_guard<std::mutex> w(workLock);
            captureStartUs = startTimeUs;
        }
        MediaBuffer* config = new MediaBuffer(static_cast<size_t>(codec->extradata_size));
        std::memcpy(config->data(), codec->extradata, static_cast<size_t>(codec->extradata_size));
        config->meta_data()->setInt32(kKeyIsCodecConfig, 1);
        // Times count from the start time, as the writer's other tracks do.
        config->meta_data()->setInt64(kKeyTime, 0);
        bool released;
        {
            std::lock_guard<std::mutex> l(lock);
            released = state == kReleased;
            fallbackOriginUs = startTimeUs;
            if (!released) {
                state = kStarted;
                output.push_back(config);
                cond.notify_all();
            }
        }
        if (released) {
            config->release();
            source->stop();
            return INVALID_OPERATION;
        }
        schedulePull(0);
        return OK;
    }

    void schedulePull(int64_t delayUs) {
        {
            std::lock_guard<std::mutex> l(lock);
            if (state != kStarted || pullScheduled) return;
            pullScheduled = true;
        }
        post(kWhatPull, delayUs);
    }

    void onPull() {
        bool backlogFull;
        {
            std::lock_guard<std::mutex> w(workLock);
            backlogFull = !encoding && pendingFrames() >= kMaxQueuedFrames * static_cast<size_t>(frameSize);
        }
        {
            std::lock_guard<std::mutex> l(lock);
            pullScheduled = false;
            if (state != kStarted) return;
            if (backlogFull || output.size() + held.size() >= kMaxQueuedFrames) {
                // The reader lags (read() schedules the next pull), or the
                // origin is late (its arrival does).
                pullPaused = true;
                return;
            }
        }
        MediaBuffer* buffer = nullptr;
        const status_t err = source->read(&buffer);
        if (err == OK && buffer != nullptr) {
            bool released;
            {
                std::lock_guard<std::mutex> l(lock);
                released = state == kReleased;
            }
            if (!released) {
                std::lock_guard<std::mutex> w(workLock);
                feed(buffer);
            }
            buffer->release();
            schedulePull(0);
            return;
        }
        if (buffer != nullptr) buffer->release();
        if (err == OK || err == NOT_ENOUGH_DATA || err == WOULD_BLOCK) {
            schedulePull(kRetryDelayUs);
            return;
        }
        if (err != ERROR_END_OF_STREAM) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: the capture source failed (%d)", err);
        }
        finish(err);
    }

    // Appends one PCM buffer and encodes every whole frame (work lock held).
    void feed(MediaBuffer* buffer) {
        if (drained || failed) return;
        const size_t frameBytes = static_cast<size_t>(channelCount) * sizeof(int16_t);
        int64_t timeUs = 0;
        if (!buffer->meta_data()->findInt64(kKeyTime, &timeUs)) {
            // Follows on from the PCM before it (the start time for the first).
            if (!warnedUntimed) {
                __android_log_print(ANDROID_LOG_WARN, nullptr,
                                    "MediaCodecSource: PCM without a time; going on by its sample count");
                warnedUntimed = true;
            }
            timeUs = captureMarks.empty() ? captureStartUs
                                          : captureMarks.back().timeUs +
                                                (samplesFed - captureMarks.back().sample) * 1000000 / sampleRate;
        }
        captureMarks.push_back({samplesFed, timeUs});
        samplesFed += static_cast<int64_t>(buffer->range_length() / frameBytes);
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
        pending.insert(pending.end(), bytes, bytes + buffer->range_length());
        // Until the origin is known the PCM waits: silence may have to go
        // before it.
        if (!encoding) return;
        putLeadingSilence();
        encodeWholeFrames();
    }

    size_t pendingFrames() const {
        return (pending.size() - pendingOffset) / (static_cast<size_t>(channelCount) * sizeof(int16_t));
    }

    void encodeWholeFrames() {
        while (!failed && pendingFrames() >= static_cast<size_t>(frameSize)) encode(frameSize);
        if (pendingOffset > 0 && pendingOffset * 2 >= pending.size()) {
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingOffset));
            pendingOffset = 0;
        }
    }

    // The origin is known to the encoder side (work lock held): from now on
    // the PCM is encoded as it comes.
    void beginEncoding(int64_t timeUs) {
        if (encoding) return;
        encoding = true;
        encoderOriginUs = timeUs;
        putLeadingSilence();
        encodeWholeFrames();
    }

    // Once, before the first PCM is encoded (work lock held): an origin on
    // another clock than the capture's gives way to the start time; when the
    // capture began after the origin, silence fills the time between (at
    // most kMaxLeadingSilenceUs), so that the audio starts with the picture.
    void putLeadingSilence() {
        if (silenceChecked || captureMarks.empty()) return;
        silenceChecked = true;
        int64_t gapUs = captureMarks.front().timeUs - encoderOriginUs;
        if (gapUs > kOtherClockUs || gapUs < -kOtherClockUs) {
            __android_log_print(ANDROID_LOG_WARN, nullptr,
                                "MediaCodecSource: the time origin %lld us is %lld s off the capture clock; times "
                                "count from the start time %lld us",
                                static_cast<long long>(encoderOriginUs), static_cast<long long>(gapUs / 1000000),
                                static_cast<long long>(captureStartUs));
            encoderOriginUs = captureStartUs;
            {
                // No frame is out yet: the output follows.
                std::lock_guard<std::mutex> l(lock);
                originUs = captureStartUs;
            }
            gapUs = captureMarks.front().timeUs - encoderOriginUs;
        }
        if (gapUs <= 0 || gapUs > kMaxLeadingSilenceUs) return;
        const int64_t frames = (gapUs * sampleRate + 500000) / 1000000;
        if (frames <= 0) return;
        const size_t bytes = static_cast<size_t>(frames) * static_cast<size_t>(channelCount) * sizeof(int16_t);
        pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(pendingOffset), bytes, 0);
        for (CaptureMark& m : captureMarks) m.sample += frames;
        samplesFed += frames;
        __android_log_print(ANDROID_LOG_DEBUG, nullptr,
                            "MediaCodecSource: capture began %lld us after the origin; as much silence goes first",
                            static_cast<long long>(gapUs));
    }

    // The origin has arrived (looper thread): encode what waited for it.
    void onOrigin() {
        int64_t timeUs;
        {
            std::lock_guard<std::mutex> l(lock);
            if (state == kReleased) return;
            timeUs = originUs;
        }
        {
            std::lock_guard<std::mutex> w(workLock);
            if (drained) return;
            beginEncoding(timeUs);
        }
        bool resume = false;
        {
            std::lock_guard<std::mutex> l(lock);
            if (pullPaused && output.size() + held.size() < kMaxQueuedFrames / 2) {
                pullPaused = false;
                resume = true;
            }
        }
        if (resume) schedulePull(0);
    }

    // Encodes `frames` frames from the front of the pending PCM.
    void encode(int frames) {
        AVFrame* frame = av_frame_alloc();
        if (frame == nullptr) {
            fail(NO_MEMORY);
            return;
        }
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = sampleRate;
        frame->nb_samples = frames;
        av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
        int err = av_frame_get_buffer(frame, 0);
        if (err < 0) {
            av_frame_free(&frame);
            fail(NO_MEMORY);
            return;
        }
        const uint8_t* in = pending.data() + pendingOffset;
        for (int c = 0; c < channelCount; ++c) {
            // FFmpeg aligns its sample planes for any sample type.
            float* out = static_cast<float*>(static_cast<void*>(frame->extended_data[c]));
            for (int i = 0; i < frames; ++i) {
                int16_t s;
                std::memcpy(&s, in + (static_cast<size_t>(i) * channelCount + c) * sizeof(int16_t), sizeof(s));
                out[i] = static_cast<float>(s) / 32768.0f;
            }
        }
        pendingOffset += static_cast<size_t>(frames) * channelCount * sizeof(int16_t);
        frame->pts = samplesSent;
        samplesSent += frames;
        err = avcodec_send_frame(codec, frame);
        av_frame_free(&frame);
        if (err < 0) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: encoding failed: %s",
                                avError(err).c_str());
            fail(UNKNOWN_ERROR);
            return;
        }
        collectPackets();
    }

    // Moves every finished AAC frame to the output.
    void collectPackets() {
        for (;;) {
            const int err = avcodec_receive_packet(codec, packet);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) {
                __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: encoding failed: %s",
                                    avError(err).c_str());
                fail(UNKNOWN_ERROR);
                return;
            }
            MediaBuffer* out = new MediaBuffer(static_cast<size_t>(packet->size));
            std::memcpy(out->data(), packet->data, static_cast<size_t>(packet->size));
            // The packet's time is that of the input sample its decoded
            // output starts with (negative for the priming).
            const int64_t firstSample = packet->pts != AV_NOPTS_VALUE ? packet->pts : nextPacketSample;
            nextPacketSample = firstSample + frameSize;
            const Encoded encoded{out, captureTimeOf(firstSample), firstSample};
            av_packet_unref(packet);
            std::lock_guard<std::mutex> l(lock);
            if (state == kReleased) {
                out->release();
            } else {
                admit(encoded);
            }
        }
    }

    // The capture time of input sample `sample` (work lock held): from the
    // PCM buffer it is in, or the nearest one. Samples are asked for in
    // increasing order, so the marks before are let go.
    int64_t captureTimeOf(int64_t sample) {
        while (captureMarks.size() >= 2 && captureMarks[1].sample <= sample) captureMarks.pop_front();
        if (captureMarks.empty()) return captureStartUs + sample * 1000000 / sampleRate;
        return captureMarks.front().timeUs + (sample - captureMarks.front().sample) * 1000000 / sampleRate;
    }

    // Takes the time origin (lock held), then what waited for it.
    void applyOrigin(int64_t timeUs) {
        haveOrigin = true;
        originUs = timeUs;
        std::deque<Encoded> waiting;
        waiting.swap(held);
        for (const Encoded& e : waiting) admit(e);
        cond.notify_all();
    }

    // One encoded frame (lock held): kept until the origin is known, dropped
    // when it ends before the origin (the last such one kept back as the
    // decoder's lead-in), handed out otherwise.
    void admit(const Encoded& e) {
        if (!haveOrigin) {
            held.push_back(e);
            return;
        }
        if (!presenting) {
            if ((originUs - e.captureUs) * sampleRate >= static_cast<int64_t>(frameSize) * 1000000) {
                if (leadIn.buffer != nullptr) leadIn.buffer->release();
                leadIn = e;
                return;
            }
            presenting = true;
            const Encoded& first = leadIn.buffer != nullptr ? leadIn : e;
            int64_t skip = ((originUs - first.captureUs) * sampleRate + 500000) / 1000000;
            if (skip < 0) skip = 0;
            if (first.firstSample < 0 && skip < -first.firstSample) skip = -first.firstSample;
            encoderDelay = static_cast<int32_t>(skip);
            if (leadIn.buffer != nullptr) {
                handOut(leadIn);
                leadIn = Encoded{};
            }
        }
        handOut(e);
    }

    void handOut(const Encoded& e) {
        e.buffer->meta_data()->setInt64(kKeyTime, e.captureUs - originUs);
        output.push_back(e.buffer);
        if (!readerGathers || output.size() >= kReadBatchFrames) cond.notify_all();
    }

    // Lets go of the frames not handed out (lock held).
    void dropHeld() {
        for (const Encoded& e : held) e.buffer->release();
        held.clear();
        if (leadIn.buffer != nullptr) leadIn.buffer->release();
        leadIn = Encoded{};
    }

    void fail(status_t err) {
        failed = true;
        failStatus = err;
    }

    // Encodes what is left, flushes the encoder and ends the output with
    // `status` (once).
    void finish(status_t status) {
        int64_t origin;
        {
            std::lock_guard<std::mutex> l(lock);
            if (state == kReleased || state == kEnded || state == kCreated) return;
            origin = haveOrigin ? originUs : fallbackOriginUs;
        }
        {
            std::lock_guard<std::mutex> w(workLock);
            if (!drained) {
                beginEncoding(origin);
                drained = true;
                const size_t left = pendingFrames();
                if (!failed && left > 0) encode(static_cast<int>(left));
                if (!failed) {
                    if (avcodec_send_frame(codec, nullptr) >= 0) {
                        collectPackets();
                    } else {
                        fail(UNKNOWN_ERROR);
                    }
                }
                pending.clear();
                pendingOffset = 0;
            }
            if (failed) status = failStatus;
        }
        std::lock_guard<std::mutex> l(lock);
        if (state == kReleased || state == kEnded) return;
        if (!haveOrigin) {
            __android_log_print(ANDROID_LOG_DEBUG, nullptr,
                                "MediaCodecSource: no time origin given; times count from the start time");
            applyOrigin(fallbackOriginUs);
        }
        dropHeld();  // audio that ended before the origin
        state = kEnded;
        endStatus = status;
        cond.notify_all();
    }

    // Fixed at creation.
    const sp<MediaSource> source;
    const int32_t sampleRate;
    const int32_t channelCount;
    const int32_t bitRate;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    int frameSize = 0;

    int priming = 0;  // samples the encoder puts before the first input sample

    // Encoder side, under workLock.
    std::mutex workLock;
    std::vector<uint8_t> pending;  // interleaved PCM bytes not yet encoded
    size_t pendingOffset = 0;
    std::deque<CaptureMark> captureMarks;  // of the PCM not yet behind every packet
    int64_t samplesFed = 0;
    int64_t captureStartUs = 0;  // the start time, for PCM without a time
    bool warnedUntimed = false;
    bool encoding = false;        // the origin is known here; PCM waits before
    int64_t encoderOriginUs = 0;
    bool silenceChecked = false;
    int64_t samplesSent = 0;
    int64_t nextPacketSample = 0;
    bool drained = false;
    bool failed = false;
    status_t failStatus = OK;

    // Output side, under lock.
    std::mutex lock;
    std::condition_variable cond;
    State state = kCreated;
    bool stopRequested = false;
    bool pullScheduled = false;
    bool pullPaused = false;
    status_t endStatus = ERROR_END_OF_STREAM;
    std::deque<MediaBuffer*> output;  // handed out only once the origin is known
    bool haveOrigin = false;
    int64_t originUs = 0;
    int64_t fallbackOriginUs = 0;  // the start time
    std::deque<Encoded> held;      // waiting for the origin
    Encoded leadIn;                // the last frame that ends before the origin
    bool presenting = false;       // the first frame after the origin is out
    int32_t encoderDelay = -1;     // known with the first frame handed out
    bool readerGathers = false;    // the reader waits for a batch of frames
    bool batchNext = false;        // the reader has just read: its next wait gathers
};

// ---------------------------------------------------------------------------
// MediaCodecSource

sp<MediaCodecSource> MediaCodecSource::Create(const sp<ALooper>& looper, const sp<AMessage>& format,
                                              const sp<MediaSource>& source,
                                              const sp<IGraphicBufferConsumer>& consumer, uint32_t flags) {
    auto refuse = [](const char* why) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: cannot create the encoder: %s", why);
        return sp<MediaCodecSource>();
    };
    if (!looper || !looper->isRunning()) return refuse("the looper is not running");
    if (!format) return refuse("no format");
    if (!source) return refuse("no source");
    if (consumer || (flags & FLAG_USE_SURFACE_INPUT)) return refuse("surface input is not supported");

    std::string mime;
    if (!format->findString("mime", &mime) || strcasecmp(mime.c_str(), MEDIA_MIMETYPE_AUDIO_AAC) != 0) {
        return refuse("only AAC encoding is supported");
    }
    int32_t sampleRate = 0;
    int32_t channels = 0;
    if (!format->findInt32("sample-rate", &sampleRate) || sampleRate <= 0) return refuse("no sample rate");
    if (!format->findInt32("channel-count", &channels) || channels <= 0) return refuse("no channel count");
    int32_t profile = kAacProfileLC;
    if (format->findInt32("aac-profile", &profile) && profile != kAacProfileLC) {
        return refuse("only the AAC-LC profile is supported");
    }
    int32_t bitRate = kDefaultBitRate;
    if (format->findInt32("bitrate", &bitRate)) {
        if (bitRate <= 0) return refuse("bit rate not positive");
    } else {
        __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MediaCodecSource: no bit rate given, using %d",
                            kDefaultBitRate);
        bitRate = kDefaultBitRate;
    }

    const sp<MetaData> sourceFormat = source->getFormat();
    if (!sourceFormat) return refuse("the source has no format");
    const char* sourceMime = nullptr;
    if (sourceFormat->findCString(kKeyMIMEType, &sourceMime) &&
        strcasecmp(sourceMime, MEDIA_MIMETYPE_AUDIO_RAW) != 0) {
        return refuse("the source does not give raw audio");
    }
    int32_t value = 0;
    if (sourceFormat->findInt32(kKeySampleRate, &value) && value != sampleRate) {
        return refuse("the source's sample rate differs from the format's");
    }
    if (sourceFormat->findInt32(kKeyChannelCount, &value) && value != channels) {
        return refuse("the source's channel count differs from the format's");
    }

    sp<Puller> puller = new Puller(source, sampleRate, channels, bitRate);
    if (!puller->openEncoder()) return refuse("the AAC encoder does not open");
    if (looper->registerHandler(puller) <= 0) return refuse("the handler cannot be registered");
    return new MediaCodecSource(looper, format->dup(), puller);
}

MediaCodecSource::MediaCodecSource(const sp<ALooper>& looper, const sp<AMessage>& format, const sp<Puller>& puller)
    : mLooper(looper), mFormatMessage(format), mPuller(puller) {}

MediaCodecSource::~MediaCodecSource() {
    bool stopSource;
    std::deque<MediaBuffer*> left;
    {
        std::lock_guard<std::mutex> l(mPuller->lock);
        stopSource = (mPuller->state == Puller::kStarted || mPuller->state == Puller::kStopping ||
                      mPuller->state == Puller::kEnded) &&
                     !mPuller->stopRequested;
        mPuller->stopRequested = true;
        mPuller->state = Puller::kReleased;
        left.swap(mPuller->output);
        mPuller->dropHeld();
        mPuller->cond.notify_all();
    }
    for (MediaBuffer* b : left) b->release();
    // A read in progress on the looper returns; the puller goes with the
    // last message that still reaches it.
    if (stopSource) mPuller->source->stop();
    mLooper->unregisterHandler(mPuller->id());
}

status_t MediaCodecSource::start(MetaData* params) {
    {
        std::lock_guard<std::mutex> l(mPuller->lock);
        if (mPuller->state != Puller::kCreated || mPuller->stopRequested) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: start when already started or stopped");
            return INVALID_OPERATION;
        }
    }
    sp<Completion> done = new Completion();
    sp<MetaData> copy = params != nullptr ? sp<MetaData>(new MetaData(*params)) : sp<MetaData>();
    mPuller->post(Puller::kWhatStart, 0, done, copy);
    done->wait();
    if (!done->handled) {
        __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: start failed: the looper is not running");
        return NO_INIT;
    }
    return done->result;
}

status_t MediaCodecSource::stop() {
    {
        std::lock_guard<std::mutex> l(mPuller->lock);
        if (mPuller->stopRequested) return OK;
        if (mPuller->state == Puller::kCreated) return OK;
        mPuller->stopRequested = true;
        if (mPuller->state == Puller::kStarted) mPuller->state = Puller::kStopping;
    }
    // Wakes a read of the source in progress on the looper.
    mPuller->source->stop();
    sp<Completion> done = new Completion();
    mPuller->post(Puller::kWhatStop, 0, done);
    done->wait();
    return OK;
}

sp<MetaData> MediaCodecSource::getFormat() {
    sp<MetaData> meta = new MetaData();
    meta->setCString(kKeyMIMEType, MEDIA_MIMETYPE_AUDIO_AAC);
    meta->setInt32(kKeySampleRate, mPuller->sampleRate);
    meta->setInt32(kKeyChannelCount, mPuller->channelCount);
    meta->setInt32(kKeyBitRate, mPuller->bitRate);
    std::lock_guard<std::mutex> l(mPuller->lock);
    if (mPuller->encoderDelay >= 0) meta->setInt32(kKeyEncoderDelay, mPuller->encoderDelay);
    return meta;
}

void MediaCodecSource::setTimeOrigin(int64_t originUs) {
    {
        std::lock_guard<std::mutex> l(mPuller->lock);
        if (mPuller->haveOrigin || mPuller->state == Puller::kReleased) return;
        mPuller->applyOrigin(originUs);
    }
    __android_log_print(ANDROID_LOG_DEBUG, nullptr, "MediaCodecSource: time origin %lld us",
                        static_cast<long long>(originUs));
    // The encoding of what waited happens on the looper.
    mPuller->post(Puller::kWhatOrigin);
}

status_t MediaCodecSource::read(MediaBuffer** buffer, const ReadOptions*) {
    if (buffer == nullptr) return BAD_VALUE;
    *buffer = nullptr;
    bool resume = false;
    {
        std::unique_lock<std::mutex> l(mPuller->lock);
        if (mPuller->state == Puller::kCreated) {
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "MediaCodecSource: read before start");
            return INVALID_OPERATION;
        }
        const auto ended = [this] {
            return mPuller->state == Puller::kEnded || mPuller->state == Puller::kReleased;
        };
        if (mPuller->batchNext && mPuller->haveOrigin && mPuller->output.empty() && !ended()) {
            mPuller->readerGathers = true;
            mPuller->cond.wait_for(l, std::chrono::milliseconds(kReadBatchWaitMs), [&] {
                return mPuller->output.size() >= kReadBatchFrames || ended();
            });
            mPuller->readerGathers = false;
            // Nothing came: the next frame, however late, wakes the reader.
            if (mPuller->output.empty()) mPuller->batchNext = false;
        }
        mPuller->cond.wait(l, [&] { return (mPuller->haveOrigin && !mPuller->output.empty()) || ended(); });
        if (mPuller->output.empty() || !mPuller->haveOrigin) {
            return mPuller->state == Puller::kEnded ? mPuller->endStatus : ERROR_END_OF_STREAM;
        }
        *buffer = mPuller->output.front();
        mPuller->output.pop_front();
        mPuller->batchNext = true;
        if (mPuller->pullPaused && mPuller->output.size() < kMaxQueuedFrames / 2) {
            mPuller->pullPaused = false;
            resume = true;
        }
    }
    if (resume) mPuller->schedulePull(0);
    return OK;
}

sp<AMessage> MediaCodecSource::getEncoderFormat() const { return mFormatMessage->dup(); }

}  // namespace android
