// vexa_stream: the streamer process. All its work is the desktop plug-in
// library's VexaStream; this program only loads that library from its own
// folder and runs it on the main thread.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("vexa_stream: readlink");
        return 1;
    }
    self[n] = 0;
    std::string path(self);
    path = path.substr(0, path.rfind('/')) + "/libvelmora_desktop.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "vexa_stream: %s\n", dlerror());
        return 1;
    }
    auto run = reinterpret_cast<int (*)()>(dlsym(lib, "VexaStream"));
    if (!run) {
        fprintf(stderr, "vexa_stream: %s\n", dlerror());
        return 1;
    }
    const int code = run();
    fflush(nullptr);
    // The library's threads may still run; static destructors must not race
    // them.
    _exit(code);
}
