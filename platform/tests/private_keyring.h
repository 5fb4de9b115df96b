// A desktop keyring of a test's own: a D-Bus session bus on a socket in a
// private folder (no service files, so nothing starts by activation) and,
// when asked, GNOME Keyring's Secret Service on it with a login keyring
// unlocked by a password; the test process's HOME, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS point at them while it lives.
#pragma once

#include <fstream>
#include <memory>

#include "tovu-rpt/tests/test_support.h"

namespace velmora_test {

class private_keyring {
public:
    explicit private_keyring(bool with_service = true) {
        ::mkdir((dir / "rt").c_str(), 0700);
        ::mkdir((dir / "control").c_str(), 0700);
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" << dir.path() << "</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        m_bus.reset(new child({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + (dir / "bus.conf")}));
        address = m_bus->hear();
        if (address.compare(0, 5, "unix:") != 0)
            throw std::runtime_error("no private bus: \"" + address + "\"");
        m_address.set(address.c_str());
        if (!with_service)
            return;
        // In the foreground it stays our child; it reads the login
        // keyring's password from its input and says where its control is.
        child::options o;
        o.env = {"HOME=" + dir.path(), "XDG_RUNTIME_DIR=" + (dir / "rt")};
        m_keyring.reset(new child({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                   "--control-directory=" + (dir / "control")},
                                  o));
        m_keyring->write("login-password");
        m_keyring->close_input();
        int status = 0;
        run("exec gdbus wait --session --timeout 60 org.freedesktop.secrets", &status);
        if (status != 0)
            throw std::runtime_error("the keyring did not take its name on the private bus");
    }
    ~private_keyring() {
        if (m_keyring)
            m_keyring->stop();
        m_bus->stop();
    }
    private_keyring(const private_keyring&) = delete;
    private_keyring& operator=(const private_keyring&) = delete;

    // Locks every collection through the Secret Service, as a screen lock
    // would; true when the service did.
    bool lock() {
        int status = 0;
        run("exec dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
            "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login",
            &status);
        return status == 0;
    }
    // The data secret-tool (libsecret's own client) finds under the given
    // attributes ("name value ..."); status its exit status.
    std::string lookup(const std::string& attributes, int* status = nullptr) {
        return run("exec secret-tool lookup " + attributes, status);
    }

    temp_dir dir{"keyring"};
    std::string address;

private:
    scoped_env m_home{"HOME", dir.path().c_str()};
    scoped_env m_data{"XDG_DATA_HOME", nullptr};
    scoped_env m_runtime{"XDG_RUNTIME_DIR", (dir / "rt").c_str()};
    scoped_env m_address{"DBUS_SESSION_BUS_ADDRESS"};
    std::unique_ptr<child> m_bus;
    std::unique_ptr<child> m_keyring;
};

}  // namespace velmora_test
