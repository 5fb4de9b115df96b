// TLS test material and peers' helpers shared by the TLS tests.
#pragma once

#include "tovu-rpt/net/tests/net_support.h"

namespace net_test {

// Test material made by the openssl tool for this run: a CA, a server
// certificate for localhost signed by it, and a self-signed one.
struct pki {
    pki() {
        const std::string d = velmora_test::quote(dir.path());
        const std::string script =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
            " -subj '/CN=Velmora Test CA'"
            " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost"
            " && printf 'subjectAltName=DNS:localhost\\n' > ext"
            " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
            " -days 2 -extfile ext"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2"
            " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
            " && cat srv.pem srv.key > desk.pem"
            " && openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem";
        int status = 0;
        velmora_test::run("(" + script + ") >/dev/null 2>&1", &status);
        if (status != 0) throw std::runtime_error("openssl could not make the test material");
    }
    std::string operator/(const std::string& name) const { return dir / name; }
    velmora_test::temp_dir dir;
};

// Destroyed at exit, so its folder (with the bulk-transfer files) goes too.
inline pki& material() {
    static pki p;
    return p;
}

inline int free_port() {
    listener probe;
    return probe.port();
}

// openssl s_server on a port it picks itself, told in its "ACCEPT
// host:port" line (printed only without -quiet): a port found free first
// can be bound by a parallel test's server in between, and the client would
// then meet that server and its other CA.
struct s_server {
    explicit s_server(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
        argv.insert(argv.end(), options.begin(), options.end());
        peer.reset(new velmora_test::child(argv));
        const std::string line = peer->first("ACCEPT ", 20000);
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("s_server did not listen");
        port = std::stoi(line.substr(colon + 1));
    }
    int port = 0;
    std::unique_ptr<velmora_test::child> peer;
};

inline bool wait_listening(int port, int ms = 20000) {
    return velmora_test::eventually(
        [&] {
            const int fd = plain_connect(false, port);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        },
        ms);
}

}  // namespace net_test
