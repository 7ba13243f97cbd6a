// Prints the order in which the application object's hooks run when a quit request is posted
// before Run, as a client that does all its work in ReadyToRun does.
#include <cstdio>

#include <Application.h>

namespace {

class OrderApp : public BApplication {
public:
    OrderApp() : BApplication("application/x-vnd.test-order") {}
    void ReadyToRun() override { std::printf("ReadyToRun\n"); }
    bool QuitRequested() override
    {
        std::printf("QuitRequested\n");
        return true;
    }
};

} // namespace

int main()
{
    OrderApp* app = new OrderApp;
    app->PostMessage(B_QUIT_REQUESTED);
    app->Run();
    std::printf("Run returned\n");
    delete app;
    return 0;
}
