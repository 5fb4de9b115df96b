// Work posted through Qt's event queue crosses threads under Qt's own locks,
// which a thread sanitizer does not see in an uninstrumented Qt: the poster
// marks the object it hands over, the receiving thread marks taking it, so
// what the poster wrote before is ordered before what the receiver reads.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace QtUtils {

inline void handed_over(void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#else
    (void)object;
#endif
}

inline void taken_over(void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

// For its life, what this thread reads is not ordered against a writer on
// purpose: pixels a drawing thread keeps changing while the renderer uploads
// them, where a torn picture is mended by the next present. A sanitizer
// would otherwise weigh every such read against the writer's next picture.
class unordered_reads {
public:
    unordered_reads() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    }
    ~unordered_reads() {
#if defined(__SANITIZE_THREAD__)
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
    }
    unordered_reads(const unordered_reads&) = delete;
    unordered_reads& operator=(const unordered_reads&) = delete;
};

}  // namespace QtUtils
