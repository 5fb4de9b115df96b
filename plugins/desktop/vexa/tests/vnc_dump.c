/* An independent RFB viewer on libvncclient: connects, asks for ZRLE (or
 * the encodings given), waits until the whole framebuffer has arrived in
 * updates and writes it as a PPM.
 *   vexa_vnc_dump HOST PORT OUT.ppm [ENCODINGS] */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Pixels received so far: got_update adds to it while HandleRFBServerMessage runs, and main's loop
   compares it with the framebuffer size. */
static long long covered;

static void got_update(rfbClient* c, int x, int y, int w, int h) {
    (void)c, (void)x, (void)y;
    /* The cast widens w first, so the product is not computed in int. */
    covered += (long long)w * h;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: vexa_vnc_dump HOST PORT OUT.ppm [ENCODINGS]\n");
        return 2;
    }
    rfbClient* c = rfbGetClient(8, 3, 4);
    /* These shifts lay a pixel out as 0xRRGGBB; the PPM loop at the end relies on that when it
       takes red from bits 16 to 23. */
    c->format.redShift = 16;
    c->format.greenShift = 8;
    c->format.blueShift = 0;
    c->appData.encodingsString = argc > 4 ? argv[4] : "zrle copyrect";
    c->appData.useRemoteCursor = TRUE;
    c->GotFrameBufferUpdate = got_update;
    c->serverHost = strdup(argv[1]);
    c->serverPort = atoi(argv[2]);
    /* Only the program name is passed on, so the library does not parse this tool's own arguments. */
    char* args[] = {argv[0]};
    int n = 1;
    if (!rfbInitClient(c, &n, args)) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    time_t start = time(NULL);
    long long need = (long long)c->width * c->height;
    while (covered < need) {
        if (time(NULL) - start > 60) {
            fprintf(stderr, "timed out with %lld of %lld pixels\n", covered, need);
            return 1;
        }
        /* Waits at most half a second, so the 60 s limit is still checked while the server is
           silent. A result of 0 means nothing arrived yet and is no error. */
        int r = WaitForMessage(c, 500000);
        if (r < 0 || (r > 0 && !HandleRFBServerMessage(c))) {
            fprintf(stderr, "stream ended\n");
            return 1;
        }
    }
    FILE* f = fopen(argv[3], "wb");
    if (!f)
        return 1;
    fprintf(f, "P6\n%d %d\n255\n", c->width, c->height);
    for (int i = 0; i < c->width * c->height; ++i) {
        unsigned int p = ((unsigned int*)c->frameBuffer)[i];
        unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
        fwrite(rgb, 1, 3, f);
    }
    fclose(f);
    rfbClientCleanup(c);
    return 0;
}
