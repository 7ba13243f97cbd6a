// bench-lookup: the service lookup's query against find(1), on generated volumes of 10,000 and
// 100,000 files, warm cache, in the same run. Prints "key value" lines, lookup_ratio last
// (lookup time over find time at 100,000 files).
//
// Each volume has about 20 files a directory, directories up to 8 levels deep, about 1% of the
// files service description files with random names, the rest ordinary empty files; one
// "KIVELDemo/DemoFactorial" deep in the tree, and decoys named "DemoFactorial" that the lookup
// must pass over (another group, another type, no type at all). Volumes live in a scratch
// directory under the build tree and are removed at the end (unless --keep).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Entry.h"
#include "File.h"
#include "Node.h"
#include "Query.h"
#include "kivel.h"

#include "BenchProcesses.h"
#include "TypeConstants.h"
#include "Volume.h"
#include "VolumeRoster.h"

#ifndef KIVEL_BENCH_SCRATCH_DIR
#define KIVEL_BENCH_SCRATCH_DIR "."
#endif

extern char** environ;

namespace {

constexpr char kGroup[] = "KIVELDemo";
constexpr char kService[] = "DemoFactorial";
constexpr char kProtocolType[] = "application/x-BMessageProtocol";
constexpr int kFilesPerDirectory = 20;
constexpr int kMaxDepth = 8;
constexpr int kDescriptionsPerHundred = 1;

// ---- the lookup being timed ---------------------------------------------------------------

// OpenService itself, against a running relay daemon, as a client meets it at its start.
int32 ServiceLookup(const char* group_name, const char* service_name)
{
    int32 what = 0;
    KIVEL_Messenger* messenger = OpenService(group_name, service_name, &what);
    if (messenger == nullptr)
        return 0;
    delete messenger;
    return what;
}

using LookupFunction = int32 (*)(const char* group_name, const char* service_name);
constexpr LookupFunction kTimedLookup = ServiceLookup;

// ---- the generated volume -------------------------------------------------------------------

void Fail(const std::string& what)
{
    std::fprintf(stderr, "bench-lookup: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void MakeFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("creating " + path);
    ::close(fd);
}

void MakeDirectory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0)
        Fail("creating " + path);
}

void WriteString(BNode& node, const char* attr, const char* value, type_code type)
{
    if (node.WriteAttr(attr, type, 0, value, std::strlen(value) + 1) < 0) {
        std::fprintf(stderr, "bench-lookup: cannot write attribute %s\n", attr);
        std::exit(1);
    }
}

void MakeDescription(const std::string& path, const char* type)
{
    MakeFile(path);
    BNode node(path.c_str());
    WriteString(node, "BEOS:TYPE", type, B_MIME_STRING_TYPE);
    WriteString(node, "META:snode", "localhost", B_STRING_TYPE);
    WriteString(node, "META:ssig", "application/x-vnd.hdw-KVSV", B_STRING_TYPE);
    WriteString(node, "META:tid", "FACT", B_STRING_TYPE);
}

std::string RandomName(std::mt19937& random, size_t length)
{
    std::uniform_int_distribution<int> letter(0, 25);
    std::string name;
    for (size_t i = 0; i < length; ++i)
        name.push_back(static_cast<char>('a' + letter(random)));
    return name;
}

// Builds a volume of `files` files below `root`, the same one for the same count every run.
void GenerateVolume(const std::string& root, size_t files)
{
    std::mt19937 random(static_cast<unsigned>(files));
    MakeDirectory(root);

    // A random tree: each new directory goes under a random earlier one that is not yet at the
    // deepest level.
    struct Directory {
        std::string path;
        int depth;
    };
    size_t directoryCount = std::max<size_t>(1, files / kFilesPerDirectory);
    std::vector<Directory> directories{{root, 0}};
    std::vector<size_t> open{0};
    while (directories.size() < directoryCount) {
        size_t parent = open[std::uniform_int_distribution<size_t>(0, open.size() - 1)(random)];
        Directory child{directories[parent].path + "/d" + std::to_string(directories.size()) + RandomName(random, 3),
                        directories[parent].depth + 1};
        MakeDirectory(child.path);
        if (child.depth < kMaxDepth)
            open.push_back(directories.size());
        directories.push_back(std::move(child));
    }

    // The service and its decoys: another group, the same name in another type or with none,
    // and a group whose name differs only in letter case.
    const std::string& deep = std::max_element(directories.begin(), directories.end(),
                                               [](const Directory& a, const Directory& b) { return a.depth < b.depth; })->path;
    MakeDirectory(deep + "/" + kGroup);
    MakeDescription(deep + "/" + kGroup + "/" + kService, kProtocolType);
    MakeDirectory(root + "/Aaa");
    MakeDescription(root + "/Aaa/" + kService, kProtocolType);
    MakeDirectory(root + "/kiveldemo");
    MakeDescription(root + "/kiveldemo/" + kService, kProtocolType);
    MakeDescription(directories[directories.size() / 2].path + "/" + kService, "text/plain");
    MakeFile(directories[directories.size() / 3].path + "/" + kService);
    size_t made = 5;

    std::uniform_int_distribution<int> percent(0, 99);
    for (size_t i = made; i < files; ++i) {
        const std::string& directory = directories[i % directories.size()].path;
        if (percent(random) < kDescriptionsPerHundred)
            MakeDescription(directory + "/" + RandomName(random, 10), kProtocolType);
        else
            MakeFile(directory + "/f" + std::to_string(i) + ".dat");
    }
}

// ---- timing ---------------------------------------------------------------------------------

double NowMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double TimeLookup(const char* group, const char* service, int32& what)
{
    double start = NowMs();
    what = kTimedLookup(group, service);
    return NowMs() - start;
}

// find(1) over the same volume, its output thrown away; the time includes starting it, as a
// user's shell would.
double TimeFind(const std::string& root, const char* service)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string rootArg = root;
    std::string serviceArg = service;
    char* argv[] = {const_cast<char*>("find"), rootArg.data(), const_cast<char*>("-name"), serviceArg.data(),
                    const_cast<char*>("-type"), const_cast<char*>("f"), nullptr};
    double start = NowMs();
    pid_t pid;
    if (posix_spawnp(&pid, "find", &actions, nullptr, argv, environ) != 0)
        Fail("starting find");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    double elapsed = NowMs() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench-lookup: find failed\n");
        std::exit(1);
    }
    return elapsed;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Result {
    double lookupMs;
    double findMs;
};

Result Measure(const std::string& root, int repetitions)
{
    ::setenv("KIVEL_BOOT_VOLUME", root.c_str(), 1);
    // Warm the caches for both, and check that the lookup finds the service.
    int32 what = 0;
    TimeLookup(kGroup, kService, what);
    TimeFind(root, kService);
    if (what != 'FACT') {
        std::fprintf(stderr, "bench-lookup: the lookup did not find %s/%s in %s\n", kGroup, kService, root.c_str());
        std::exit(1);
    }
    // Interleaved, so that a change in the machine's load hits both alike.
    std::vector<double> lookups;
    std::vector<double> finds;
    for (int i = 0; i < repetitions; ++i) {
        lookups.push_back(TimeLookup(kGroup, kService, what));
        finds.push_back(TimeFind(root, kService));
    }
    return {Median(lookups), Median(finds)};
}

} // namespace

int main(int argc, char** argv)
{
    // --keep leaves the volumes in place (their directory goes to standard error), to look at
    // them or to profile a query over them.
    bool keep = argc > 1 && std::strcmp(argv[1], "--keep") == 0;
    if (argc > 1 && !keep) {
        std::printf("usage: bench-lookup [--keep]\n"
                    "Times OpenService on generated volumes of 10,000 and 100,000 files against\n"
                    "find(1) on the same volumes; prints key value lines, lookup_ratio last.\n");
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    // The lookup wants a relay daemon to aim at; an alert would only stand in the way.
    ::setenv("KIVEL_ALERT", "none", 1);
    kivel::bench::PrivateSystem system(kivel::bench::BenchSystem());
    system.StartApp(kivel::bench::BinDir() + "/kiveld", {}, "application/x-vnd.hdw-KIVEL");
    std::string scratch = std::string(KIVEL_BENCH_SCRATCH_DIR) + "/bench-lookup.XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr)
        Fail("creating " + scratch);

    struct Size {
        size_t files;
        const char* name;
        int repetitions;
    } sizes[] = {{10000, "10k", 21}, {100000, "100k", 9}};
    double ratio = 0;
    for (const Size& size : sizes) {
        std::string root = scratch + "/volume" + size.name;
        GenerateVolume(root, size.files);
        Result result = Measure(root, size.repetitions);
        std::printf("lookup%s_ms %.2f\n", size.name, result.lookupMs);
        std::printf("find%s_ms %.2f\n", size.name, result.findMs);
        std::fflush(stdout);
        ratio = result.lookupMs / result.findMs;
    }
    std::printf("lookup_ratio %.3f\n", ratio);
    std::fflush(stdout);

    if (keep) {
        std::fprintf(stderr, "bench-lookup: volumes kept in %s\n", scratch.c_str());
        return 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
