// Work posted through Qt's event queue crosses threads under Qt's own locks,
// which a thread sanitizer does not see in an uninstrumented Qt: the poster
// marks the object it hands over, the receiving thread marks taking it, so
// what the poster wrote before is ordered before what the receiver reads.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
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

}  // namespace QtUtils
