// Puts a fixed test picture on the root window of $DISPLAY and keeps it
// there after exiting: gradients, sharp edges, text-like strokes and noise,
// so that every ZRLE tile kind occurs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    int screen = DefaultScreen(d);
    Window root = RootWindow(d, screen);
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    Visual* visual = DefaultVisual(d, screen);
    int depth = DefaultDepth(d, screen);
    char* data = static_cast<char*>(malloc(size_t(w) * h * 4));
    XImage* img = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, data, unsigned(w), unsigned(h), 32, 0);
    unsigned seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned r, g, b;
            if (y < h / 3) {  // smooth gradients
                r = unsigned(x * 255 / w), g = unsigned(y * 255 / (h / 3)), b = 128;
            } else if (y < 2 * h / 3) {  // blocks and strokes of few colours
                bool stroke = ((x / 3) % 7 == 0) || ((y / 2) % 9 == 0 && x % 50 < 30);
                r = stroke ? 20 : ((x / 40) % 2 ? 230 : 200);
                g = stroke ? 20 : 210;
                b = stroke ? 90 : ((y / 30) % 2 ? 240 : 180);
            } else {  // noise
                seed = seed * 1103515245u + 12345u;
                r = (seed >> 16) & 255, g = (seed >> 8) & 255, b = (seed >> 24) & 255;
            }
            XPutPixel(img, x, y, r << 16 | g << 8 | b);
        }
    Pixmap pm = XCreatePixmap(d, root, unsigned(w), unsigned(h), unsigned(depth));
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XDestroyImage(img);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    // The picture outlives this client, as xsetroot's does.
    XSetCloseDownMode(d, RetainPermanent);
    XSync(d, False);
    XCloseDisplay(d);
    return 0;
}
