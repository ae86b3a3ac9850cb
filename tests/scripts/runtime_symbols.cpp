/* What a trusted runtime gives, used as the enclave's code uses it: the check
 * is to list none of it. Never linked into anything. */
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" int in_range(int value); /* defined in another object of the probe */

namespace {

struct ProbeError {
    int code;
};

class Shape {
public:
    virtual ~Shape() = default;
    virtual double Area() const = 0;
};

class Square : public Shape {
public:
    explicit Square(double side) : side_(side) {}
    double Area() const override { return side_ * side_; }

private:
    double side_;
};

std::mutex g_mutex;

}  // namespace

int yv_probe_runtime(const char* text, double value, size_t index) {
    std::lock_guard<std::mutex> lock(g_mutex);
    static const size_t length = std::strlen(text); /* a guarded static */
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return -1;
    std::memcpy(copy, text, length + 1);
    char line[32];
    std::snprintf(line, sizeof line, "%g", std::sqrt(value));
    int result = std::strcmp(copy, line) + in_range(static_cast<int>(length));
    std::free(copy);

    Shape* shape = new (std::nothrow) Square(value);
    if (shape != nullptr) result += static_cast<int>(shape->Area());
    delete shape;
    std::vector<int> numbers(4, 1);
    try {
        result += numbers.at(index);
        if (result < 0) throw ProbeError{result};
    } catch (const ProbeError& error) {
        result = error.code;
    }
    return result;
}

unsigned __int128 yv_probe_wide_division(unsigned __int128 a, unsigned __int128 b) { return a / b; }
