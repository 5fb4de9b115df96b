// What a test program needs of the framework start-up without running all
// of it: the services tovu::init installs behind the framework's own
// interfaces. Linked into every test and benchmark program. Each test's
// sandbox (its HOME) keeps its own plaintext keychain: one desktop keyring
// shared by tests running side by side would mix their items. The tests of
// the desktop keyring install it themselves, on a private bus.
#include "tovu-rpt/init.h"

namespace {

[[maybe_unused]] const bool g_installed = [] {
    tovu::init_errlog();
    tovu::init::install_plaintext_keychain();
    return true;
}();

}  // namespace
