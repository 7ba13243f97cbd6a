// Knobs of the application object for the programs that are built with the platform to serve
// others: the relay daemon, the kivel tool, the test servers. They are not part of the
// platform's API, and an application written against the platform never needs them.
#ifndef KIVEL_PLATFORM_APPLICATION_SERVING_H
#define KIVEL_PLATFORM_APPLICATION_SERVING_H

#include "SupportDefs.h"

class BApplication;
class BLooper;

namespace kivel::serving {

// Launch flags for a program that cannot declare them in its resources (those it declares
// win); has an effect only when called before the application object is constructed.
void SetDefaultLaunchFlags(uint32 flags);

// Spreads the connections of other processes over `loopers` (which must live as long as the
// application), so that the messages with `command` aimed at the application object are read,
// parsed and handled in those loopers' threads, by each one's preferred handler (the looper
// itself when it has none), instead of all in the application's thread. Every other message
// still reaches the application. For servers whose requests are independent of each other;
// call before Run, from the thread that made the application.
void SetConnectionLoopers(BApplication* application, BLooper** loopers, int32 count, uint32 command);

} // namespace kivel::serving

#endif
