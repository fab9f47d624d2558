// The demo switch: the program sees one simulated DFU device in place of
// USB. On with `--demo` on the command line or KVX_DEMO=1 in the
// environment; `--demo=FILE` or KVX_DEMO=FILE also names a device
// configuration file in the simulator's text format. The command line wins
// over the environment; KVX_DEMO empty or 0 is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DemoSwitch {
    bool on = false;
    std::string configFile;  // empty: the default "ostrel" device
};

// args without the program name; env is KVX_DEMO's value, nothing when unset.
DemoSwitch ParseDemoSwitch(const std::vector<std::string>& args, std::optional<std::string_view> env);
