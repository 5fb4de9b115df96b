/* A crash-report upload written in plain C against the procedural transport
 * interface: connects to the server named on the command line, opens
 * "CRASHDUMPS" inside the connection's TLS, offers two files (the first
 * without a size, which the server refuses), sends each accepted file under
 * the id it was given and waits for the confirmation. Buffers are made and
 * read through the netbuf entry table, the one buffer interface a C caller
 * has. Prints what happened, one line per step; exits 0 on success. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tovu-rpt/net/autotransport_c.h"

extern void* const netbuf_impl[29];

/* ---- buffers: the entry table's create, destroy, size, copy_out, allocate */

static void* buf_new(void) { return ((void* (*)(void))netbuf_impl[2])(); }
static void buf_free(void* b) { ((void (*)(void*))netbuf_impl[1])(b); }
static int buf_size(void* b) { return ((int (*)(void*))netbuf_impl[4])(b); }
static void buf_read(void* b, char* out, int n) { ((void (*)(void*, char*, int, _Bool, _Bool))netbuf_impl[11])(b, out, n, 0, 0); }
static void buf_push(void* b, const void* data, int n) {
    if (n > 0) memcpy(((char* (*)(void*, int, _Bool))netbuf_impl[7])(b, n, 1), data, (size_t)n);
}

/* ---- the message encoding: values pushed at the end, read from the end */

static void push_magnitude(void* b, uint64_t v, int negative) {
    unsigned char out[9];
    int n = 0;
    while (v) {
        out[n++] = (unsigned char)(v & 0xff);
        v >>= 8;
    }
    out[n] = (unsigned char)(n | (negative ? 0x80 : 0));
    buf_push(b, out, n + 1);
}
static void push_uint(void* b, uint64_t v) { push_magnitude(b, v, 0); }
static void push_str(void* b, const char* s) {
    buf_push(b, s, (int)strlen(s));
    push_uint(b, strlen(s));
}
static void push_blob(void* b, const char* data, int n) {
    buf_push(b, data, n);
    push_magnitude(b, (uint64_t)n, 0);
}

struct reader {
    const unsigned char* data;
    size_t end;
    int bad;
};

static uint64_t pop_uint(struct reader* r) {
    uint64_t v = 0;
    size_t count, i;
    if (r->bad || r->end == 0) {
        r->bad = 1;
        return 0;
    }
    count = r->data[r->end - 1];
    if (count > 8 || count > r->end - 1) {
        r->bad = 1;
        return 0;
    }
    r->end -= 1 + count;
    for (i = count; i > 0; --i) v = (v << 8) | r->data[r->end + i - 1];
    return v;
}
static int pop_str(struct reader* r, char* out, size_t room) {
    uint64_t n = pop_uint(r);
    if (r->bad || n > r->end || n >= room) {
        r->bad = 1;
        return 0;
    }
    r->end -= (size_t)n;
    memcpy(out, r->data + r->end, (size_t)n);
    out[n] = 0;
    return 1;
}

/* ---- what the callbacks saw, guarded for the waiting main thread */

#define MAX_ANSWERS 8

struct state {
    pthread_mutex_t m;
    pthread_cond_t cv;
    long long channel;
    int answered;
    uint64_t answers[MAX_ANSWERS];
    size_t answer_count;
    uint64_t received_id;
    int errors;
    int broken;
};

static void on_received(void* user, long long channel, void* buffer) {
    struct state* s = (struct state*)user;
    struct reader r;
    char command[64];
    unsigned char* bytes;
    int n = buf_size(buffer);
    bytes = (unsigned char*)malloc((size_t)n + 1);
    buf_read(buffer, (char*)bytes, n);
    r.data = bytes;
    r.end = (size_t)n;
    r.bad = 0;
    pthread_mutex_lock(&s->m);
    if (channel == s->channel && pop_str(&r, command, sizeof command)) {
        uint64_t value = pop_uint(&r);
        if (strcmp(command, "accept_crashdumps") == 0) {
            uint64_t count = pop_uint(&r), i;
            (void)value;
            for (i = 0; i < count && i < MAX_ANSWERS && !r.bad; ++i) s->answers[i] = pop_uint(&r);
            s->answer_count = (size_t)i;
            s->answered = !r.bad;
        } else if (strcmp(command, "crashdump_received") == 0 && !r.bad) {
            s->received_id = value;
        } else {
            ++s->errors;
        }
    }
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->m);
    free(bytes);
}

static void on_broken(void* user) {
    struct state* s = (struct state*)user;
    pthread_mutex_lock(&s->m);
    ++s->broken;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->m);
}

static void on_channel_error(void* user, long long channel, const char* text) {
    struct state* s = (struct state*)user;
    printf("channel %lld error: %s\n", channel, text);
    pthread_mutex_lock(&s->m);
    ++s->errors;
    pthread_cond_broadcast(&s->cv);
    pthread_mutex_unlock(&s->m);
}

/* Waits until *flag is non-zero (or the connection failed); 1 on success. */
static int wait_for(struct state* s, const int* flag, const uint64_t* id) {
    struct timespec until;
    int ok;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&s->m);
    while (!(flag ? *flag : *id != 0) && !s->broken && !s->errors)
        if (pthread_cond_timedwait(&s->cv, &s->m, &until) != 0) break;
    ok = flag ? *flag : *id != 0;
    pthread_mutex_unlock(&s->m);
    return ok;
}

int main(int argc, char** argv) {
    static const char contents[] = "crash-bytes!";
    struct state s;
    autotransport* at;
    void* offer;
    const char* text;
    int length;
    size_t i;
    uint64_t sent = 0;
    int broken;

    if (argc != 2) {
        fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
        return 2;
    }
    memset(&s, 0, sizeof s);
    pthread_mutex_init(&s.m, NULL);
    pthread_cond_init(&s.cv, NULL);
    s.channel = -1;

    at = autotransport_new();
    autotransport_set_target(at, argv[1]);
    autotransport_set_force_transport(at, "direct");
    autotransport_set_no_read_options(at, 1);
    if (!autotransport_connect(at, 30, &s, on_received, on_broken, NULL, NULL, on_channel_error, NULL)) {
        printf("connect failed\n");
        return 1;
    }
    if (autotransport_get_server(at, &text, &length)) printf("server %.*s\n", length, text);

    /* Callbacks take s.m under the framework lock: never the other way round. */
    {
        const long long channel = autotransport_open_channel_ssl(at, "CRASHDUMPS");
        pthread_mutex_lock(&s.m);
        s.channel = channel;
        pthread_mutex_unlock(&s.m);
        printf("channel %lld\n", channel);
    }

    /* Files last to first, each map's entries in key order, then the count. */
    offer = buf_new();
    push_str(offer, "name");
    push_str(offer, "b.crash");
    push_str(offer, "size");
    push_str(offer, "12");
    push_uint(offer, 2);
    push_str(offer, "name");
    push_str(offer, "a.crash");
    push_uint(offer, 1);
    push_uint(offer, 2);
    push_str(offer, "accept_crashdumps");
    if (!autotransport_send(at, s.channel, offer) || !wait_for(&s, &s.answered, NULL)) {
        printf("no answer to the offer\n");
        return 1;
    }
    buf_free(offer);
    printf("answers");
    for (i = 0; i < s.answer_count; ++i) printf(" %llu", (unsigned long long)s.answers[i]);
    printf("\n");

    for (i = 0; i < s.answer_count; ++i) {
        void* file;
        if (!s.answers[i]) continue;
        file = buf_new();
        push_blob(file, contents, (int)strlen(contents));
        push_uint(file, s.answers[i]);
        push_str(file, "send_crashdump");
        if (!autotransport_send(at, s.channel, file)) return 1;
        buf_free(file);
        sent = s.answers[i];
        printf("sent %llu\n", (unsigned long long)sent);
    }
    if (!sent || !wait_for(&s, NULL, &s.received_id) || s.received_id != sent) {
        printf("no confirmation\n");
        return 1;
    }
    printf("crashdump_received %llu\n", (unsigned long long)s.received_id);

    autotransport_disconnect(at);
    pthread_mutex_lock(&s.m);
    broken = s.broken;
    pthread_mutex_unlock(&s.m);
    printf("broken %d\n", broken);
    autotransport_delete(at);
    fflush(stdout);
    return broken == 1 ? 0 : 1;
}
