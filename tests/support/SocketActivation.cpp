/*
 * Starts a program through systemd-socket-activate and exchanges one framed message with a Unix
 * socket. The activator's output goes through a pipe into text that grows for as long as the
 * object lives, and the constructor returns only once that text says the socket is listening. A
 * call made afterwards opens its own connection, sends one request and waits for the reply to it.
 * Reads and sends take what is ready and poll only when nothing is, so one deadline covers all the
 * steps of a call.
 */
#include "SocketActivation.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "roster/Activation.h"
#include "message/MessageFrame.h"
#include "message/MessengerAddress.h"
#include "Sys.h"

namespace kivel::test {

namespace sys = kivel::platform::sys;

std::string SocketActivateProgram()
{
    for (const char* path : {"/usr/bin/systemd-socket-activate", "/bin/systemd-socket-activate"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return "";
}

std::string ActivationSocketIn(const std::string& runtimeDir, const char* signature)
{
    // mkdir makes only the last folder, so the one above it must exist: for "/a/b/c" it makes
    // "/a/b". Its result is not looked at, so a folder that is already there does no harm.
    std::string path = kivel::platform::ActivationSocketPath(runtimeDir, signature);
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0700);
    return path;
}

SocketActivator::SocketActivator(IsolatedSystem& system, const std::string& socket, const std::string& program,
                                 const std::vector<std::string>& arguments, const std::vector<std::string>& passOn)
{
    int fds[2];
    // Non-blocking, so that ReadUntil can empty the pipe and then wait in poll, where its deadline
    // holds.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe failed");
    fOutput = fds[0];
    std::vector<std::string> argv{"--listen=" + socket};
    std::vector<std::string> names{"KIVEL_RUNTIME_DIR", "KIVEL_BOOT_VOLUME", "KIVEL_ALERT",
                                   "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
    names.insert(names.end(), passOn.begin(), passOn.end());
    for (const std::string& name : names) {
        // Without a value, --setenv takes the one in the activator's own environment; names unset
        // here are left out.
        if (std::getenv(name.c_str()) != nullptr)
            argv.push_back("--setenv=" + name);
    }
    // The program comes after every option, since what follows it is handed to it as its
    // arguments.
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The child opens the pipe anew by this name, before its program runs.
    fPid = system.Start(SocketActivateProgram(), argv, "/dev/fd/" + std::to_string(fds[1]));
    ::close(fds[1]);
    // It binds before it listens: only its word says that a connect is taken.
    if (ReadUntil("Listening on").find("Listening on") == std::string::npos)
        throw std::runtime_error("systemd-socket-activate did not listen: " + fText);
}

// Closes only the reading end; the process stays with the system it was started in.
SocketActivator::~SocketActivator()
{
    ::close(fOutput);
}

std::string SocketActivator::ReadUntil(const std::string& part, bigtime_t timeout)
{
    bigtime_t deadline = system_time() + timeout;
    // The search covers everything read so far, so a part split between two reads is found, and
    // one that came earlier returns at once. The text comes back on timeout or end of stream too,
    // so callers must look for the part themselves.
    while (fText.find(part) == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::read(fOutput, chunk, sizeof chunk);
        if (n > 0) {
            fText.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // errno means something only after a failed read, so the end of the stream (0) is tested
        // first.
        if (n == 0 || errno != EAGAIN || sys::PollUntil(fOutput, POLLIN, deadline) != B_OK)
            break;
    }
    return fText;
}

status_t CallOverSocket(const std::string& path, port_id port, const BMessage& message, BMessage* reply,
                        bigtime_t timeout)
{
    bigtime_t deadline = sys::DeadlineAfter(timeout);
    sys::UniqueFd connection;
    if (status_t status = sys::ConnectUnixBefore(path, deadline, &connection); status != B_OK)
        return status;
    kivel::platform::FrameHeader header;
    header.replyMode = kivel::platform::ReplyMode::kWaiting;
    header.targetPort = port;
    header.targetToken = kivel::platform::kPreferredHandlerToken;
    // Any fixed serial will do, as this connection carries a single request; the answer must name
    // it.
    header.serial = 1;
    std::string frame;
    kivel::platform::AppendFrame(header, message, frame);
    // A send may take part of the frame: if 60 of 100 bytes go, the next starts at 60 with 40
    // left. Only a send that took nothing waits for room.
    for (size_t sent = 0; sent < frame.size();) {
        size_t done = 0;
        if (status_t status = sys::SendNow(connection.Get(), frame.data() + sent, frame.size() - sent, &done);
            status != B_OK)
            return status;
        sent += done;
        if (done == 0) {
            if (status_t status = sys::PollUntil(connection.Get(), POLLOUT, deadline); status != B_OK)
                return status;
        }
    }
    // The answer: its length, then the header and the message.
    auto receive = [&](std::string* into, size_t size) -> status_t {
        into->resize(size);
        for (size_t got = 0; got < size;) {
            size_t done = 0;
            if (status_t status = sys::ReceiveNow(connection.Get(), into->data() + got, size - got, &done);
                status != B_OK)
                return status;
            got += done;
            if (done == 0) {
                if (status_t status = sys::PollUntil(connection.Get(), POLLIN, deadline); status != B_OK)
                    return status;
            }
        }
        return B_OK;
    };
    std::string prefix, body;
    uint32 length = 0;
    // The prefix is read alone because it tells how many bytes follow; header and message then
    // arrive together in the body.
    if (status_t status = receive(&prefix, kivel::platform::kFrameLengthSize); status != B_OK)
        return status;
    if (!kivel::platform::ReadFrameLength(prefix.data(), &length))
        return B_BAD_DATA;
    if (status_t status = receive(&body, length); status != B_OK)
        return status;
    kivel::platform::FrameHeader answer;
    if (status_t status = kivel::platform::DecodeFrameHeader(body.data(), body.size(), &answer); status != B_OK)
        return status;
    if (answer.kind != kivel::platform::FrameKind::kReply || answer.inReplyTo != header.serial)
        return B_BAD_DATA;
    return reply->Unflatten(body.data() + kivel::platform::kFrameHeaderSize,
                            body.size() - kivel::platform::kFrameHeaderSize);
}

} // namespace kivel::test
