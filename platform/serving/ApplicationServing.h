// Knobs of the application object for the programs that are built with the platform to serve
// others: the relay daemon, the kivel tool, the test servers. They are not part of the
// platform's API, and an application written against the platform never needs them: this
// folder is on the include path of what is built with the library, and is never installed.
#ifndef KIVEL_PLATFORM_APPLICATION_SERVING_H
#define KIVEL_PLATFORM_APPLICATION_SERVING_H

#include <string>

#include "SupportDefs.h"

class BApplication;
class BLooper;

namespace kivel::serving {

// Launch flags for a program that cannot declare them in its resources (those it declares
// win); has an effect only when called before the application object is constructed.
void SetDefaultLaunchFlags(uint32 flags);

// What a quit signal (SIGTERM, SIGINT, SIGHUP) after the first does, for a program that has
// something to finish even then (the daemon, the servers it started): `handler` is called in
// the signal handler, so it may do only what is async-signal-safe, and returns whether it took
// the signal; when it does not, the signal ends the process at once, as without a handler.
void SetRepeatedQuitSignalHandler(bool (*handler)(int signal));

// Spreads the connections of other processes over `loopers` (which must live as long as the
// application), so that the messages with `command` aimed at the application object are read,
// parsed and handled in those loopers' threads, by each one's preferred handler (the looper
// itself when it has none), instead of all in the application's thread. Every other message
// still reaches the application. For servers whose requests are independent of each other;
// call before Run, from the thread that made the application.
void SetConnectionLoopers(BApplication* application, BLooper** loopers, int32 count, uint32 command);

// Hands the application a Unix stream socket that listens already, one a service manager made
// and passed on when it started the program (systemd's socket activation): connections on it
// are taken as those on the application's own socket, which stays. This is how an application
// that starts on demand is reached the first time: it is started for a connection to
// `<runtime directory>/activate/<name>.sock`, where the name is its signature in lower case
// with each '/' as '_' ("application_x-vnd.hdw-kivel"), and the roster, asked for it while it
// does not run, connects there and waits a few seconds for it to register. Takes `fd` over,
// also when it fails: B_BAD_VALUE for a descriptor that is no listening Unix stream socket,
// B_NO_INIT for an application that did not start. Call before Run, from the thread that
// made the application.
status_t AddListeningSocket(BApplication* application, int fd);

// The connections of other processes that `application` accepted and holds now (under the
// kit's cap on them); from any thread, while the application exists. 0 for one that did not start.
int32 CountAcceptedConnections(const BApplication* application);

// Whether `looper`'s thread sleeps now, waiting for its sockets or a post. A thread that has work
// for the looper may then do it itself with the looper locked, and spare the looper's thread a
// wake-up on the way; to a looper that is awake (busy, or polling for its next message), a post
// costs no more than the queue, and leaves the thread that brought it free for what follows.
bool LooperSleeps(const BLooper* looper);
// Tells `looper` that such work was done, after its lock is released. What comes next for the
// looper (the answer to a request the work sent on, a client's next request after the answer
// it was given) usually comes soon: a looper whose polling pays wakes now, while that is on
// its way, and polls for it as after work of its own, rather than be woken by it.
void WorkDoneFor(BLooper* looper);

// The directory the roster's registrations are files in: a server that follows the roster's
// changes watches it (a registration appears, goes, or its process's descriptor to it closes
// when the process ends). The runtime directory's refusals as everywhere else.
status_t RosterDirectory(std::string* path);

} // namespace kivel::serving

#endif
