// An application that will not quit when asked, for `kivel stop`:
//   tool-stubborn-app SIGNATURE
// says "refused" on standard output each time it is asked to quit (B_QUIT_REQUESTED, also what
// SIGTERM becomes), and runs on until it is killed.
#include <cstdio>

#include <Application.h>
#include <ApplicationServing.h>

namespace {

class StubbornApp : public BApplication {
public:
    explicit StubbornApp(const char* signature) : BApplication(signature) {}

    bool QuitRequested() override
    {
        std::printf("refused\n");
        std::fflush(stdout);
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tool-stubborn-app SIGNATURE\n");
        return 2;
    }
    kivel::serving::SetDefaultLaunchFlags(B_MULTIPLE_LAUNCH);
    StubbornApp* app = new StubbornApp(argv[1]);
    app->Run();
    delete app;
    return 0;
}
