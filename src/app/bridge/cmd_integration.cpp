// assoc_get, assoc_toggle and the shell_* commands: the program's place in the desktop. None of
// them answers an error; what went wrong shows in `ran` and in the state read back afterwards.
#include "app/bridge/args.h"
#include "app/bridge/commands.h"
#include "app/bridge/desktop_assoc.h"
#include "app/bridge/host_link.h"
#include "app/bridge/shell_integration.h"
#include "app/version.h"

namespace qv::bridge {

using json = nlohmann::json;

void cmd_assoc_get(Command& c) {
    const AssocPlaces places = assoc_places();
    const bool installed = association_installed(places);
    // The entry follows the program when it has moved.
    if (installed) (void)refresh_association(places, host_link().program_path());
    reply_ok(c.id, json{{"installed", installed}});
}

void cmd_assoc_toggle(Command& c) {
    const AssocPlaces places = assoc_places();
    const bool install = get_bool(c.msg, "install").value_or(true);
    const std::filesystem::path program = host_link().program_path();
    const bool ran = !program.empty() && toggle_association(places, program, install);
    reply_ok(c.id, json{{"installed", association_installed(places)}, {"ran", ran}});
}

namespace {

void shell_command(Command& c, bool install) {
    const std::filesystem::path program = host_link().program_path();
    const bool ran = run_shell_script(program, CURRENT_VERSION, install);
    reply_ok(c.id, json{{"integrated", shell_package_installed()}, {"ran", ran}});
}

}  // namespace

void cmd_shell_install(Command& c) { shell_command(c, true); }
void cmd_shell_uninstall(Command& c) { shell_command(c, false); }
void cmd_shell_integrated(Command& c) { reply_ok(c.id, json{{"integrated", shell_package_installed()}}); }

}  // namespace qv::bridge
