// kivel: list, inspect, call, watch and stop the services of this system from the command line.
#include "CommandLine.h"
#include "Commands.h"

int main(int argc, char** argv)
{
    CLI::App app{"kivel: inspect and use the service relay (roster, services, attributes, "
                 "resources, calls, live traffic)",
                 "kivel"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "kivel " KIVEL_VERSION);

    kivel::tool::RegisterRosterCommand(app);
    kivel::tool::RegisterServiceCommand(app);
    kivel::tool::RegisterResCommand(app);
    kivel::tool::RegisterAttrCommand(app);
    kivel::tool::RegisterQueryCommand(app);
    kivel::tool::RegisterCallCommand(app);
    kivel::tool::RegisterMonitorCommand(app);
    kivel::tool::RegisterStopCommand(app);
    kivel::tool::RegisterNodesCommand(app);
    kivel::tool::RegisterStatsCommand(app);
    kivel::tool::RegisterTopCommand(app);

    return kivel::tool::RunCommandLine(app, argc, argv);
}
