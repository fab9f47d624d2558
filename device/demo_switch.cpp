/*
 * Reads the environment first and the arguments after it, so a matching argument replaces the
 * whole result, file name included.
 */
#include "device/demo_switch.h"

DemoSwitch ParseDemoSwitch(const std::vector<std::string>& args, std::optional<std::string_view> env) {
    DemoSwitch result;
    if (env && !env->empty() && *env != "0") {
        result.on = true;
        if (*env != "1") result.configFile = std::string(*env);
    }
    constexpr std::string_view kOption = "--demo";
    for (const std::string& arg : args) {  // the last one counts
        if (arg == kOption) {
            // Also drops a file named earlier: KVX_DEMO=a.txt with a plain --demo leaves
            // configFile empty.
            result = DemoSwitch{true, {}};
        } else if (arg.size() > kOption.size() && arg.compare(0, kOption.size(), kOption) == 0 &&
                   arg[kOption.size()] == '=') {
            result = DemoSwitch{true, arg.substr(kOption.size() + 1)};
        }
    }
    return result;
}
