// The save-state stream. Every device saves and restores itself with one `state(Stream &)`
// function that walks its fields in a fixed order; on a Writer each step appends the field's raw
// bytes, on a Reader the same step overwrites the field. 8-byte section tags between the devices'
// parts catch a file whose layout does not match. Failures on reading throw std::runtime_error;
// the file code around the stream catches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace ps2::state {

class Stream {
public:
    virtual ~Stream() = default;
    // Moves `size` raw bytes between the field at `data` and the stream.
    virtual void bytes(void *data, std::size_t size) = 0;
    // Bytes a reader still holds; a writer has no limit.
    virtual std::uint64_t available() const { return std::numeric_limits<std::uint64_t>::max(); }

    // A section tag: the name's first 8 characters, padded with zero bytes. On a reader a
    // different tag throws "state section mismatch at <name>".
    void tag(const char *name);

    template <class T>
    void value(T &v) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes(&v, sizeof v);
    }

    // A bool as one byte, 0 or 1; any non-zero byte reads back as true.
    void flag(bool &b) {
        std::uint8_t v = b ? 1 : 0;
        value(v);
        b = v != 0;
    }

    // A u32 count, then the elements' raw bytes back to back.
    template <class T, class A>
    void vec(std::vector<T, A> &v) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint32_t count = static_cast<std::uint32_t>(v.size());
        value(count);
        if (!writing) {
            check_count(count, sizeof(T));
            v.resize(count);
        }
        if (count != 0) bytes(v.data(), sizeof(T) * count);
    }

    // A u32 count, then the elements' raw bytes in order.
    template <class T, class A>
    void deque(std::deque<T, A> &d) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::uint32_t count = static_cast<std::uint32_t>(d.size());
        value(count);
        if (writing) {
            for (T &e : d) value(e);
            return;
        }
        check_count(count, sizeof(T));
        d.assign(count, T{});
        for (T &e : d) value(e);
    }

    // A u32 count, then per entry in key order the key's raw bytes and the value through `move`.
    template <class K, class V, class C, class A, class Move>
    void map(std::map<K, V, C, A> &m, Move &&move) {
        static_assert(std::is_trivially_copyable_v<K>);
        std::uint32_t count = static_cast<std::uint32_t>(m.size());
        value(count);
        if (writing) {
            for (auto &[key, val] : m) {
                K k = key;
                value(k);
                move(*this, val);
            }
            return;
        }
        check_count(count, sizeof(K));
        m.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            K k{};
            value(k);
            move(*this, m[k]);
        }
    }

    template <class K, class V, class C, class A>
    void map(std::map<K, V, C, A> &m) {
        map(m, [](Stream &s, V &v) { s.value(v); });
    }

    // A u32 count, then the keys in ascending order.
    template <class K, class C, class A>
    void set(std::set<K, C, A> &s) {
        static_assert(std::is_trivially_copyable_v<K>);
        std::uint32_t count = static_cast<std::uint32_t>(s.size());
        value(count);
        if (writing) {
            for (K k : s) value(k);
            return;
        }
        check_count(count, sizeof(K));
        s.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            K k{};
            value(k);
            s.insert(k);
        }
    }

    bool writing = false;
    std::uint32_t version = 0;  // the file's version, set once its header has been handled

protected:
    explicit Stream(bool w) : writing(w) {}

private:
    // A count read from a file must fit in what is left before anything is allocated for it.
    void check_count(std::uint32_t count, std::size_t element_size) const;
};

class Writer final : public Stream {
public:
    Writer() : Stream(true) {}
    void bytes(void *data, std::size_t size) override;

    std::vector<std::uint8_t> &buffer() { return buffer_; }
    const std::vector<std::uint8_t> &buffer() const { return buffer_; }
    // Hands the buffer over without a copy.
    std::vector<std::uint8_t> take() { return std::move(buffer_); }

private:
    std::vector<std::uint8_t> buffer_;
};

// Reads over bytes it does not own; the caller keeps them alive.
class Reader final : public Stream {
public:
    Reader(const std::uint8_t *data, std::size_t size) : Stream(false), pos_(data), end_(data + size) {}
    void bytes(void *data, std::size_t size) override;
    std::uint64_t available() const override { return static_cast<std::uint64_t>(end_ - pos_); }

private:
    const std::uint8_t *pos_;
    const std::uint8_t *end_;
};

}  // namespace ps2::state
