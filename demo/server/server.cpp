// KVSV: a background application that answers factorial and addition requests.
#include <cmath>

#include <Application.h>
#include <Message.h>

class server_app : public BApplication {
public:
    server_app();
    virtual ~server_app();
    virtual void MessageReceived(BMessage* message);
};

double factorial(double d);

namespace {

// The running product is held at the widest precision and rounded once, by the caller, so
// that every result up to 170! is the double nearest to the exact factorial.
long double product_down_from(long double d)
{
    if (d <= 1)
        return 1;
    return d * product_down_from(d - 1);
}

} // namespace

double factorial(double d)
{
    // Beyond 170 the product leaves the doubles: the answer is infinity, found without a
    // recursion as deep as the argument, which a large argument would not survive.
    if (d > 170)
        return HUGE_VAL;
    return static_cast<double>(product_down_from(d));
}

server_app::server_app() : BApplication("application/x-vnd.hdw-KVSV") {}

server_app::~server_app() {}

void server_app::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case 'ADD_': {
        int32 a = message->FindInt32("Addend1", 0);
        int32 b = message->FindInt32("Addend2", 0);
        BMessage* reply = new BMessage('SUM_');
        // Wraps modulo 2^32, as 32-bit sums do.
        reply->AddInt32("Sum", static_cast<int32>(static_cast<uint32>(a) + static_cast<uint32>(b)));
        message->SendReply(reply, static_cast<BHandler*>(NULL), B_INFINITE_TIMEOUT);
        delete reply;
        break;
    }
    case 'FACT': {
        int32 n = message->FindInt32("FactorialArg", 0);
        double x = n;
        BMessage* reply = new BMessage('RSLT');
        double r = factorial(x);
        reply->AddDouble("Result", r);
        message->SendReply(reply, static_cast<BHandler*>(NULL), B_INFINITE_TIMEOUT);
        delete reply;
        break;
    }
    default:
        BApplication::MessageReceived(message);
    }
}

int main(int, char**)
{
    server_app* app = new server_app;
    app->Run();
    delete app;
    return 0;
}
