// What a test program needs of the framework start-up without running all
// of it: the services tovu::init installs behind the framework's own
// interfaces. Linked into every test and benchmark program.
#include "tovu-rpt/init.h"

namespace {

[[maybe_unused]] const bool g_installed = [] {
    tovu::init_errlog();
    tovu::init::install_keychain();
    return true;
}();

}  // namespace
