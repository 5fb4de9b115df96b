// tovu_packet: the binary serializer of nearly every message, and the two
// framings of the connection layers. All three are wire formats shared by
// every deliverable.
//
// push appends a value's encoding at the end of a netbuf or std::string; pop
// takes the last value off the end, so a reader pops in the reverse order of
// writing. There are no type tags: writer and reader agree on the sequence.
//
//   integer   magnitude bytes, least significant first, no leading zeros,
//             then a count byte (bit 7 set for a negative signed value)
//   bool      "T" or "F"
//   bytes     the bytes, then their length as an integer
//   vector,   the elements last to first, then the count
//   set
//   map       the entries in ascending key order, key then value, then the
//             count
//
// A failed pop throws tovu::exception with packet_parse_e or
// packet_number_too_big_e; a netbuf reader has then already removed the count
// (or bool) byte, a string reader nothing of the failing value.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovu-rpt/exception.h"
#include "tovu-rpt/netbuf.h"

namespace tovu {

extern __attribute__((visibility("default"))) const char* const packet_parse_e;
extern __attribute__((visibility("default"))) const char* const packet_number_too_big_e;

// Unsigned varint (7 bits a byte, low group first, bit 7 set while more
// follows; at most ten bytes) at the end of dst, or in front of its content.
void vint_push(netbuf& dst, unsigned long long value, bool at_back);
// Reads a varint from the front without removing it; false when incomplete.
// Throws "vint_read_front" for a varint longer than ten bytes.
bool vint_read_front(const netbuf& src, unsigned long long& value, int& length);
// As vint_read_front, and removes the varint on success.
bool vint_pop_front(netbuf& src, unsigned long long& value);

// A new buffer: a 4-byte big-endian length, then a view of msg.
netbuf packetize(const netbuf& msg);
// Takes one framed message off the front of stream into msg (a view); false,
// changing nothing, while the message is incomplete.
bool depacketize(netbuf* stream, netbuf& msg);

}  // namespace tovu

template <class T>
class tovu_packet;

namespace tovu_packet_detail {

[[noreturn]] void throw_parse();
[[noreturn]] void throw_too_big();

void push_unsigned(netbuf& dst, uint64_t value);
void push_unsigned(std::string& dst, uint64_t value);
void push_signed(netbuf& dst, int64_t value);
void push_signed(std::string& dst, int64_t value);
// width: magnitude bytes the reader accepts.
uint64_t pop_unsigned(netbuf& src, int width);
uint64_t pop_unsigned(std::string& src, int width);
// max: the type's largest value; a negative value may reach -(max + 1).
int64_t pop_signed(netbuf& src, int width, uint64_t max);
int64_t pop_signed(std::string& src, int width, uint64_t max);
// The signed number that ends the size bytes at data, as pop_signed reads
// it; false, touching nothing, where pop_signed would throw.
bool peek_signed_back(const unsigned char* data, size_t size, int width, uint64_t max, int64_t& value,
                      size_t& used);

void append_bytes(std::string& dst, const netbuf& value);

template <class T>
class integer {
    static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "integer types only");

public:
    static void push(netbuf& dst, T value) { put(dst, value); }
    static void push(std::string& dst, T value) { put(dst, value); }
    static void pop(netbuf& src, T& value) { value = get(src); }
    static void pop(std::string& src, T& value) { value = get(src); }

private:
    template <class Dst>
    static void put(Dst& dst, T value) {
        if (std::is_signed<T>::value)
            push_signed(dst, int64_t(value));
        else
            push_unsigned(dst, uint64_t(value));
    }
    template <class Src>
    static T get(Src& src) {
        if (std::is_signed<T>::value)
            return T(pop_signed(src, int(sizeof(T)), uint64_t(std::numeric_limits<T>::max())));
        return T(pop_unsigned(src, int(sizeof(T))));
    }
};

template <class Dst, class V>
void push_item(Dst& dst, const V& value) {
    tovu_packet<V>::push(dst, value);
}

// A map entry: key, then value.
template <class Dst, class K, class V>
void push_item(Dst& dst, const std::pair<K, V>& entry) {
    tovu_packet<typename std::remove_cv<K>::type>::push(dst, entry.first);
    tovu_packet<V>::push(dst, entry.second);
}

}  // namespace tovu_packet_detail

template <>
class tovu_packet<int> : public tovu_packet_detail::integer<int> {};
template <>
class tovu_packet<unsigned int> : public tovu_packet_detail::integer<unsigned int> {};
template <>
class tovu_packet<unsigned short> : public tovu_packet_detail::integer<unsigned short> {};
template <>
class tovu_packet<long> : public tovu_packet_detail::integer<long> {};
template <>
class tovu_packet<long long> : public tovu_packet_detail::integer<long long> {};
template <>
class tovu_packet<unsigned long> : public tovu_packet_detail::integer<unsigned long> {};
template <>
class tovu_packet<unsigned long long> : public tovu_packet_detail::integer<unsigned long long> {};

// Writes the elements from first to last in iterator order, then their count.
// Sequences are written with reverse iterators, maps with forward ones.
template <class Dst, class Iterator>
class tovu_packet_iterator {
public:
    static void push(Dst& dst, Iterator first, Iterator last) {
        unsigned int count = 0;
        for (; first != last; ++first, ++count)
            tovu_packet_detail::push_item(dst, *first);
        tovu_packet<unsigned int>::push(dst, count);
    }
};

template <>
class tovu_packet<bool> {
public:
    static void push(netbuf& dst, bool value) { dst.append(value ? 'T' : 'F'); }
    static void push(std::string& dst, bool value) { dst.push_back(value ? 'T' : 'F'); }
    static void pop(netbuf& src, bool& value);
    static void pop(std::string& src, bool& value);
};

// Length by the unsigned 64-bit writer and reader.
template <>
class tovu_packet<std::string> {
public:
    static void push(netbuf& dst, const std::string& value);
    static void push(std::string& dst, const std::string& value);
    static void pop(netbuf& src, std::string& value);
    static void pop(std::string& src, std::string& value);
};

// Written only; the length by the int writer. Reads back as a std::string.
template <>
class tovu_packet<const char*> {
public:
    static void push(netbuf& dst, const char* value);
    static void push(std::string& dst, const char* value);
};

// Length by the int writer and reader. The bytes are shared, never copied:
// push appends the value's views, pop hands out a view of the source.
template <>
class tovu_packet<netbuf> {
public:
    static void push(netbuf& dst, const netbuf& value);
    static void push(std::string& dst, const netbuf& value);
    static void pop(netbuf& src, netbuf& value);
    static void pop(std::string& src, netbuf& value);
};

template <class T, class A>
class tovu_packet<std::vector<T, A>> {
public:
    template <class Dst>
    static void push(Dst& dst, const std::vector<T, A>& value) {
        tovu_packet_iterator<Dst, typename std::vector<T, A>::const_reverse_iterator>::push(
            dst, value.rbegin(), value.rend());
    }
    // A count from the wire is not trusted for reserving: every element
    // takes at least one byte, so a false count ends in a failed pop.
    template <class Src>
    static void pop(Src& src, std::vector<T, A>& value) {
        unsigned long long count;
        tovu_packet<unsigned long long>::pop(src, count);
        value.clear();
        for (unsigned long long i = 0; i < count; ++i) {
            T item;
            tovu_packet<T>::pop(src, item);
            value.push_back(std::move(item));
        }
    }
};

template <class T, class C, class A>
class tovu_packet<std::set<T, C, A>> {
public:
    template <class Dst>
    static void push(Dst& dst, const std::set<T, C, A>& value) {
        tovu_packet_iterator<Dst, typename std::set<T, C, A>::const_reverse_iterator>::push(
            dst, value.rbegin(), value.rend());
    }
    template <class Src>
    static void pop(Src& src, std::set<T, C, A>& value) {
        unsigned long long count;
        tovu_packet<unsigned long long>::pop(src, count);
        value.clear();
        for (unsigned long long i = 0; i < count; ++i) {
            T item;
            tovu_packet<T>::pop(src, item);
            // Written last to first, so items come back in order.
            value.insert(value.end(), std::move(item));
        }
    }
};

template <class K, class V, class C, class A>
class tovu_packet<std::map<K, V, C, A>> {
public:
    template <class Dst>
    static void push(Dst& dst, const std::map<K, V, C, A>& value) {
        tovu_packet_iterator<Dst, typename std::map<K, V, C, A>::const_iterator>::push(
            dst, value.begin(), value.end());
    }
    // A key that comes twice keeps the value read first.
    template <class Src>
    static void pop(Src& src, std::map<K, V, C, A>& value) {
        unsigned long long count;
        tovu_packet<unsigned long long>::pop(src, count);
        value.clear();
        for (unsigned long long i = 0; i < count; ++i) {
            V item;
            tovu_packet<V>::pop(src, item);
            K key;
            tovu_packet<K>::pop(src, key);
            // Entries come back from the largest key down.
            value.emplace_hint(value.begin(), std::move(key), std::move(item));
        }
    }
};

namespace tovu {

// Shorthands for messages read and written one value at a time.
template <class T, class Dst>
void packet_push(Dst& dst, const T& value) {
    tovu_packet<T>::push(dst, value);
}
template <class T, class Src>
T packet_pop(Src& src) {
    T value;
    tovu_packet<T>::pop(src, value);
    return value;
}

}  // namespace tovu
