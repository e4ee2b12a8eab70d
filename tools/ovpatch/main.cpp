#include "command.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace ovpatch_cli {
namespace {

struct Entry
{
    const char *usage;
    Handler handler;
};

std::map<std::string, Entry> &registry()
{
    static std::map<std::string, Entry> commands;
    return commands;
}

void printUsage()
{
    std::fprintf(stderr, "usage: ovpatch [--verbose] COMMAND ARGS...\n");
    for (const auto &[name, entry] : registry())
        std::fprintf(stderr, "  ovpatch %s\n", entry.usage);
}

} // namespace

Command::Command(const char *name, const char *usage, Handler handler)
{
    registry()[name] = Entry{usage, handler};
}

int usageError(const std::string &message)
{
    std::fprintf(stderr, "ovpatch: %s\n", message.c_str());
    printUsage();
    return 2;
}

int failure(const std::string &message)
{
    std::fprintf(stderr, "ovpatch: %s\n", message.c_str());
    return 1;
}

std::string describe(ovpatch::PatchStatus status)
{
    return std::string(ovpatch::PatchStatusName(status)) + " (" + std::to_string(status) + ")";
}

int report(const ovpatch::FileOutcome &outcome, const std::string &what, const StderrSink &log)
{
    switch (outcome.step) {
    case ovpatch::FileOutcome::kDone:
        return 0;
    case ovpatch::FileOutcome::kRead:
        return failure("cannot read " + outcome.path);
    case ovpatch::FileOutcome::kProcess:
        break;
    case ovpatch::FileOutcome::kWrite:
        return failure("cannot write " + outcome.path);
    }
    return failure(log.explain(what));
}

Args takeFlags(const Args &args, const std::vector<std::pair<const char *, bool *>> &flags)
{
    Args operands;
    for (const std::string &arg : args) {
        bool matched = false;
        for (const auto &[name, value] : flags) {
            if (arg == name)
                matched = *value = true;
        }
        if (!matched)
            operands.push_back(arg);
    }
    return operands;
}

} // namespace ovpatch_cli

int main(int argc, char **argv)
{
    using namespace ovpatch_cli;
    bool verbose = false;
    Args args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0)
            verbose = true;
        else
            args.emplace_back(argv[i]);
    }
    if (args.empty())
        return usageError("no command given");
    const auto it = registry().find(args.front());
    if (it == registry().end())
        return usageError("unknown command '" + args.front() + "'");
    args.erase(args.begin());
    const orvlog::Attached<StderrSink> log(verbose);
    return it->second.handler(args, log);
}
