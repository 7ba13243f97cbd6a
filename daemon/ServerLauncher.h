// Starting servers on demand (--launch DIR): when no application with a requested signature
// runs, find the program that carries it in the launch folders, start it, and say when it
// has registered in the roster, or why it could not be started.
//
// Each launch runs on a thread of its own, so the event loops never wait for a program to
// start: the answer comes back as a kLaunchResult message posted to every forwarder that
// asked. The thread waits for the registration, the program's end and the launcher's stop
// at once (the roster's wait gives up when either of the other two happens), and afterwards
// reaps the program when it ends. Servers started do not outlive the launcher: when it
// stops, each thread sends its program SIGTERM, and SIGKILL once the stop grace has passed,
// and reaps it; the threads do so side by side, so the stop takes one grace at most. Hurry
// cuts the grace short: the programs still running are killed at once, and still reaped.
//
// Launch and Stop may be called from any thread.
#ifndef KIVEL_DAEMON_SERVER_LAUNCHER_H
#define KIVEL_DAEMON_SERVER_LAUNCHER_H

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Messenger.h>
#include <OS.h>
#include <spdlog/logger.h>

#include "ProgramIndex.h"
#include "Sys.h"

namespace kivel::relay {

class LaunchedProgram;

// Posted by the launcher; never accepted from another process.
constexpr uint32 kLaunchResult = 'kvlr';
constexpr const char* kLaunchSignatureField = "signature"; // string
constexpr const char* kLaunchStatusField = "status";       // int32: B_OK once it runs
constexpr const char* kLaunchReasonField = "reason";       // string, when it does not

// The folders, as one line for the log: "a, b, c".
std::string FolderList(const std::vector<std::string>& folders);

class ServerLauncher {
public:
    ServerLauncher(std::vector<std::string> folders, bigtime_t registerTimeout, bigtime_t stopGrace,
                   std::string node, std::shared_ptr<spdlog::logger> log);
    ~ServerLauncher(); // Stop()
    ServerLauncher(const ServerLauncher&) = delete;
    ServerLauncher& operator=(const ServerLauncher&) = delete;

    // Starts the server for `signature` unless a launch of it is under way already; either way
    // `notify` gets a kLaunchResult when that launch is done. False, and nothing done, when
    // too many launches are under way or the launcher stops.
    bool Launch(const std::string& signature, const BMessenger& notify);

    // Ends every launch thread (a launch under way gives up without an answer) and waits for
    // them; each stops its program first, if it still runs.
    void Stop();

    // Makes every launcher of the process, now and later, kill its programs at once when it stops
    // them, instead of granting them the grace. Async-signal-safe: it is called from the
    // handler of a second quit signal, which knows of no launcher. False, and nothing done,
    // when the process has never had a launcher.
    static bool Hurry();

    const std::vector<std::string>& Folders() const { return fIndex.Folders(); }
    // The signatures it can start: those of the programs in its folders now. From any thread.
    std::vector<std::string> Launchable();
    // Whether a program in its folders carries `signature`. From any thread.
    bool CanLaunch(const std::string& signature);

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void Run(const std::string& signature, Worker* worker);
    // Starts and watches one program. Once it is answered (it registered, or did not in time)
    // waits for the program to end, unless the launcher stops first; `answered` says whether
    // it was. Otherwise the status and reason of its failure.
    status_t StartAndWatch(const std::string& signature, const std::string& path, std::string* reason,
                           bool* answered);
    // Waits until `program` ends or the launcher stops, stopping it in the second case; reaps
    // and logs it.
    void WaitForEnd(LaunchedProgram& program, const std::string& what);
    // SIGTERM, the grace, SIGKILL; reaps and logs it once it has ended.
    void StopProgram(LaunchedProgram& program, const std::string& what);
    void Answer(const std::string& signature, status_t status, const std::string& reason);
    void CollectFinished(); // joins the threads that are done; with fMutex held

    bigtime_t fRegisterTimeout;
    bigtime_t fStopGrace;
    std::string fNode;
    std::shared_ptr<spdlog::logger> fLog;
    platform::sys::StopEvent fStop; // readable once Stop was called

    std::mutex fIndexMutex; // held while the folders are read, apart from fMutex so that
    ProgramIndex fIndex;    // the loops calling Launch never wait for a folder to be read

    std::mutex fMutex;
    bool fStopping = false;
    std::map<std::string, std::vector<BMessenger>> fWaiting; // signature -> who wants to know
    std::list<Worker> fWorkers;
};

} // namespace kivel::relay

#endif
