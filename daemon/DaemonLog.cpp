#include "DaemonLog.h"

#include <csignal>
#include <mutex>
#include <pthread.h>

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "LogOutput.h"
#include "Sys.h"

namespace kivel::relay {

namespace {

// Lines the queue holds for the writing thread; each slot is allocated up front.
constexpr size_t kQueuedLines = 1024;

// "%*": the line's priority as the journal reads it from the start of a line (sd-daemon.h's
// SD_ERR and the others).
class JournalPriority final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override
    {
        const char* prefix = "<6>"; // SD_INFO
        switch (message.level) {
        case spdlog::level::trace:
        case spdlog::level::debug: prefix = "<7>"; break;
        case spdlog::level::warn: prefix = "<4>"; break;
        case spdlog::level::err: prefix = "<3>"; break;
        case spdlog::level::critical: prefix = "<2>"; break;
        default: break;
        }
        out.append(prefix, prefix + 3);
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<JournalPriority>(); }
};

} // namespace

// Writes each line through a LogOutput on the queue's thread, and counts what never made it:
// the lines the queue dropped, and those the output could not take.
class DaemonLog::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit Sink(int fd) : fOutput(fd) {}

    // The queue's thread pool, whose count of dropped lines is read; owned by the DaemonLog,
    // which keeps it until after the last line has been written here.
    void SetPool(spdlog::details::thread_pool* pool) { fPool = pool; }
    void StopWaiting() { fOutput.Stop(); }

    // With the queue gone: the lines dropped and not told of yet, told now if at all possible.
    void Summarize(size_t overruns)
    {
        std::lock_guard lock(mutex_);
        size_t dropped = overruns + fFailed;
        if (dropped > fReported)
            WriteNotice(fmt::format("{} log lines were dropped that were not told of before; {} in all",
                                    dropped - fReported, dropped),
                        dropped);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override
    {
        spdlog::memory_buf_t text;
        formatter_->format(message, text);
        if (!fOutput.Write(text.data(), text.size())) {
            ++fFailed;
            return;
        }
        // It writes again: if lines were lost meanwhile, this is the moment to say so.
        size_t dropped = fPool->overrun_counter() + fFailed;
        if (dropped > fReported)
            WriteNotice(fmt::format("{} log lines were dropped: the log was not read as fast as it was written",
                                    dropped - fReported),
                        dropped);
    }

    void flush_() override {} // every line is written as it comes

private:
    void WriteNotice(const std::string& notice, size_t dropped)
    {
        spdlog::details::log_msg message("kiveld", spdlog::level::warn, notice);
        spdlog::memory_buf_t text;
        formatter_->format(message, text);
        if (fOutput.Write(text.data(), text.size()))
            fReported = dropped;
    }

    LogOutput fOutput;
    spdlog::details::thread_pool* fPool = nullptr;
    size_t fFailed = 0;   // lines the output did not take
    size_t fReported = 0; // lines dropped that the log has told of
};

DaemonLog::DaemonLog(int fd) : fSink(std::make_shared<Sink>(fd))
{
    // The writing thread takes no signals: they are the application's.
    fPool = std::make_shared<spdlog::details::thread_pool>(kQueuedLines, 1, [] {
        platform::sys::NameThisThread("log writer");
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    });
    fSink->SetPool(fPool.get());
    fLogger = std::make_shared<spdlog::async_logger>("kiveld", fSink, fPool,
                                                     spdlog::async_overflow_policy::overrun_oldest);
    if (WritesToJournal(fd)) {
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<JournalPriority>('*').set_pattern("%*%v");
        fLogger->set_formatter(std::move(formatter));
    } else {
        fLogger->set_pattern("%Y-%m-%d %H:%M:%S.%e kiveld: %v");
    }
}

DaemonLog::~DaemonLog()
{
    Stop();
}

void DaemonLog::Stop()
{
    if (!fPool)
        return;
    fSink->StopWaiting();
    // Nothing logs any longer, so nothing more can be dropped from the queue.
    size_t overruns = fPool->overrun_counter();
    fPool.reset(); // ends the writing thread once it has taken every line queued
    fSink->Summarize(overruns);
}

} // namespace kivel::relay
