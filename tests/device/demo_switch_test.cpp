/*
 * Runs a table of argument lists and environment values through ParseDemoSwitch and checks for
 * each row whether the demo is on and which configuration file it names.
 */
#include "device/demo_switch.h"

#include <gtest/gtest.h>

namespace {

TEST(DemoSwitch, CommandLineAndEnvironment) {
    struct Case {
        std::vector<std::string> args;
        // Holds nullopt for an unset variable. A set one can still leave the demo off, as "" and
        // "0" do; "1" turns it on without a file, and "my device.sim" is taken whole as the file
        // name.
        std::optional<std::string_view> env;
        bool on;
        std::string file;
    };
    const Case cases[] = {
        {{}, std::nullopt, false, ""},
        {{"--demo"}, std::nullopt, true, ""},
        {{"--demo=/tmp/dev.sim"}, std::nullopt, true, "/tmp/dev.sim"},
        {{"--demo="}, std::nullopt, true, ""},
        {{}, "1", true, ""},
        {{}, "0", false, ""},
        {{}, "", false, ""},
        {{}, "my device.sim", true, "my device.sim"},
        // The command line wins over the environment; its last switch counts.
        {{"--demo"}, "other.sim", true, ""},
        {{"--demo=a.sim", "--demo=b.sim"}, std::nullopt, true, "b.sim"},
        {{"--demo=a.sim", "--demo"}, std::nullopt, true, ""},
        // Look-alikes are not the switch.
        {{"--demos"}, std::nullopt, false, ""},
        {{"-demo"}, std::nullopt, false, ""},
        {{"demo"}, std::nullopt, false, ""},
        {{"--DEMO"}, std::nullopt, false, ""},
    };
    for (const Case& c : cases) {
        std::string trace = "args:";
        for (const auto& a : c.args) trace += " [" + a + "]";
        trace += c.env ? " env [" + std::string(*c.env) + "]" : " env unset";
        // Attaches the row's inputs to a failure, since the rows share the same two checks.
        SCOPED_TRACE(trace);
        const DemoSwitch got = ParseDemoSwitch(c.args, c.env);
        EXPECT_EQ(got.on, c.on);
        EXPECT_EQ(got.configFile, c.file);
    }
}

}  // namespace
