// kivel: list, inspect, call and watch the services of this system from the command line.
#include <cstdio>

#include "Commands.h"

namespace kivel::tool {
int& ExitStatus()
{
    static int status = 0;
    return status;
}
} // namespace kivel::tool

int main(int argc, char** argv)
{
    CLI::App app{"kivel: inspect and use the service relay (roster, services, attributes, "
                 "resources, calls, live traffic)",
                 "kivel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kivel 1.2.0");

    kivel::tool::RegisterRosterCommand(app);
    kivel::tool::RegisterServiceCommand(app);
    kivel::tool::RegisterResCommand(app);
    kivel::tool::RegisterAttrCommand(app);
    kivel::tool::RegisterQueryCommand(app);
    kivel::tool::RegisterCallCommand(app);
    kivel::tool::RegisterMonitorCommand(app);
    kivel::tool::RegisterNodesCommand(app);

    CLI11_PARSE(app, argc, argv);
    return kivel::tool::ExitStatus();
}
