// How long Ctrl-C takes to end a call: the time from the press to the moment
// the call has ended in CallInterrupted (every worker stopped and joined, its
// memory released), for each engine's per-step and summed ('Sum') calls, the
// moments and the fit, on one thread and on several. The host is asked as the
// gateway asks it (CallInterrupt's default interval, 10 ms); each call is
// sized to run for a second or more without the press (the fit runs until it
// converges) and pressed at several moments spread over the first half of
// it, up to a quarter second in, a fresh call each time. The median and the
// largest delay are printed per case. A program, not a test:
//   tarvex_interrupt_latency_benchmark [--presses=N] [--threads=N] [--summary=file]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "call.h"
#include "interrupt.h"
#include "moments/moments.h"
#include "summed/summed_objective.h"
#include "tarvex_engine.h"
#include "transition_fit.h"

namespace {

typedef std::chrono::steady_clock Clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A host whose Ctrl-C is pressed at a planned moment.
struct PressedHost {
    Clock::time_point pressAt;
};

bool pressedHostPoll(void* context) { return Clock::now() >= static_cast<const PressedHost*>(context)->pressAt; }

// T steps whose data repeat with a short period. The posCovE pages, the bulk
// of the data, are one small block mapped again and again into one
// contiguous range where the system allows it (POSIX), so that a call of
// seconds reads gigabytes from megabytes.
class RepeatingSteps {
public:
    RepeatingSteps(std::size_t dim, std::size_t K, std::size_t T) : T_(T) {
        const std::size_t dimE = dim * K, page = dimE * dimE;
        std::mt19937_64 rng(dim * 100 + K);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::size_t period = 1;
#if defined(__unix__)
        const std::size_t systemPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pageBytes = page * sizeof(double);
        period = systemPage / std::gcd(systemPage, pageBytes);  // steps per whole system pages
#endif
        std::vector<double> block(period * page);
        for (std::size_t s = 0; s < period; ++s)
            for (std::size_t i = 0; i < dimE; ++i)
                for (std::size_t j = 0; j <= i; ++j)
                    block[s * page + i + j * dimE] = block[s * page + j + i * dimE] = (i == j ? 1.0 : 0.1 * u(rng));
        xtp1_.resize(T * dim);
        xt_.resize(T * dim);
        posMeanE_.resize(T * dimE);
        for (std::vector<double>* v : {&xtp1_, &xt_, &posMeanE_})
            for (double& x : *v) x = u(rng);
#if defined(__unix__)
        blockBytes_ = period * pageBytes;
        copies_ = (T + period - 1) / period;
        const int fd = memfd_create("tarvex-pages", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(blockBytes_)) != 0 ||
            write(fd, block.data(), blockBytes_) != static_cast<ssize_t>(blockBytes_))
            throw std::runtime_error("memfd for the repeated pages");
        void* range = mmap(nullptr, blockBytes_ * copies_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (range == MAP_FAILED) throw std::runtime_error("mmap of the page range");
        for (std::size_t c = 0; c < copies_; ++c)
            if (mmap(static_cast<char*>(range) + c * blockBytes_, blockBytes_, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                     0) == MAP_FAILED)
                throw std::runtime_error("mmap of a page copy");
        close(fd);
        pages_ = static_cast<const double*>(range);
#else
        for (std::size_t t = 0; t < T; ++t) copied_.insert(copied_.end(), block.begin(), block.end());
        pages_ = copied_.data();
#endif
    }
    ~RepeatingSteps() {
#if defined(__unix__)
        munmap(const_cast<double*>(pages_), blockBytes_ * copies_);
#endif
    }
    RepeatingSteps(const RepeatingSteps&) = delete;
    RepeatingSteps& operator=(const RepeatingSteps&) = delete;

    tarvex::StepArrays arrays() const { return {xtp1_.data(), xt_.data(), posMeanE_.data(), pages_, T_}; }

private:
    std::size_t T_;
    std::vector<double> xtp1_, xt_, posMeanE_, copied_;
    const double* pages_ = nullptr;
    std::size_t blockBytes_ = 0, copies_ = 0;
};

tarvex::CallModel modelOf(std::size_t dim, std::size_t K) {
    std::mt19937_64 rng(dim * 1000 + K);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    tarvex::Matrix A(dim, dim), W(dim, dim);
    for (std::size_t i = 0; i < dim; ++i)
        for (std::size_t j = 0; j < dim; ++j) {
            A(i, j) = 0.5 * u(rng) / static_cast<double>(dim);
            W(i, j) = (i == j) ? 1.0 / (2.0 + u(rng)) : 0.0;
        }
    return tarvex::CallModel{A, W, dim, K};
}

// One kind of call: prepare(T) makes the data of T steps (ignored by the
// fit, whose length is its iterations) and returns the call on them.
typedef std::function<void(unsigned threads, tarvex::CallInterrupt* interrupt)> PreparedCall;

struct Case {
    std::string name;
    std::size_t dim, K;
    std::function<PreparedCall(std::size_t T)> prepare;
    bool threaded = true;
};

Case perStepCase(const char* method, tarvex::Method m, std::size_t dim, std::size_t K, bool summed) {
    Case c{std::string(method) + (summed ? ", 'Sum'" : ""), dim, K, nullptr};
    c.prepare = [m, dim, K, summed](std::size_t T) -> PreparedCall {
        const auto data = std::make_shared<RepeatingSteps>(dim, K, T);
        const auto out = std::make_shared<std::vector<double>>(summed ? dim * dim + 1 : (dim * dim + 1) * T);
        const tarvex::CallModel model = modelOf(dim, K);
        return [=](unsigned threads, tarvex::CallInterrupt* interrupt) {
            double* gradA = out->data();
            if (summed)
                tarvex::computeSummedCall(m, model, data->arrays(), gradA, gradA + dim * dim, threads, interrupt);
            else
                tarvex::computeCall(m, model, data->arrays(), gradA, gradA + dim * dim * T, threads, interrupt);
        };
    };
    return c;
}

Case momentsCase(std::size_t dim, std::size_t K) {
    Case c{"tarvex_moments", dim, K, nullptr};
    c.prepare = [dim, K](std::size_t T) -> PreparedCall {
        const auto data = std::make_shared<RepeatingSteps>(dim, K, T);
        return [=](unsigned threads, tarvex::CallInterrupt* interrupt) {
            tarvex::computeMoments(data->arrays(), dim, K, false, threads, interrupt);
        };
    };
    return c;
}

// The fit as the gateway runs it: the host asked after every iteration, with
// no gradient tolerance to stop it first.
Case fitCase(std::size_t dim, std::size_t K) {
    Case c{"tarvex_fit", dim, K, nullptr, false};
    c.prepare = [dim, K](std::size_t) -> PreparedCall {
        const RepeatingSteps data(dim, K, 256);
        const tarvex::CallModel model = modelOf(dim, K);
        const auto plan = std::make_shared<tarvex::SummedPlan>(
            tarvex::planSummed(tarvex::computeMoments(data.arrays(), dim, K, false, 1), model.invLambda));
        return [=](unsigned, tarvex::CallInterrupt* interrupt) {
            tarvex::FitOptions options;
            options.maxIterations = 100000000;
            options.gradientTolerance = 1e-300;
            std::vector<double> A0(dim * dim, 0.0);
            for (std::size_t i = 0; i < dim; ++i) A0[i * (dim + 1)] = 0.5;
            // An observer that says stop ends the fit in CallInterrupted.
            tarvex::fitTransition(*plan, A0.data(), options, [interrupt](const tarvex::FitIteration&) {
                return interrupt == nullptr || !interrupt->pollHost();
            });
        };
    };
    return c;
}

// Steps for a call of about `seconds` per thread on `threads`, scaled from a
// call on one thread of at least 0.4 s (the presses come by 0.25 s, also
// where a call's fixed cost, its plan, outweighs its steps).
std::size_t stepsFor(const Case& c, unsigned threads, double seconds) {
    for (std::size_t T = 4;; T *= 4) {
        const PreparedCall call = c.prepare(T);
        const Clock::time_point start = Clock::now();
        call(1, nullptr);
        const double took = secondsBetween(start, Clock::now());
        if (took >= 0.4 || T >= (std::size_t(1) << 24))
            return std::max<std::size_t>(T, static_cast<std::size_t>(seconds * threads * static_cast<double>(T) / took));
    }
}

struct Figure {
    std::string name;
    unsigned threads;
    std::size_t T;
    double median, largest;
    int endedBeforePress;
};

Figure measure(const Case& c, unsigned threads, int presses) {
    const std::size_t T = c.threaded ? stepsFor(c, threads, 1.5) : 0;
    const PreparedCall call = c.prepare(T);
    // The presses are spread over the first half of the call, up to 0.25 s.
    const Clock::time_point start = Clock::now();
    call(threads, nullptr);
    const double whole = secondsBetween(start, Clock::now());
    const double first = std::min(0.02, whole / 20), last = std::min(0.25, whole / 2);
    std::vector<double> delays;
    int early = 0;
    for (int p = 0; p < presses; ++p) {
        const double at = first + (last - first) * p / std::max(1, presses - 1);
        PressedHost host;
        tarvex::CallInterrupt interrupt(pressedHostPoll, &host);
        host.pressAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
        try {
            call(threads, &interrupt);
            ++early;
        } catch (const tarvex::CallInterrupted&) {
            delays.push_back(secondsBetween(host.pressAt, Clock::now()));
        }
    }
    std::sort(delays.begin(), delays.end());
    Figure f{c.name, threads, T, 0.0, 0.0, early};
    if (!delays.empty()) {
        f.median = delays[delays.size() / 2];
        f.largest = delays.back();
    }
    return f;
}

// The machine's load average (Linux), to tell a quiet run from a busy one.
std::string loadAverage() {
    std::string text = "unknown";
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        char buffer[128] = {0};
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) {
            text = buffer;
            text = text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
        }
        std::fclose(file);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int presses = 9;
    unsigned several = 4;
    std::string summary;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "--presses=", 10) == 0) presses = std::max(1, std::atoi(argv[a] + 10));
        else if (std::strncmp(argv[a], "--threads=", 10) == 0)
            several = static_cast<unsigned>(std::max(2, std::atoi(argv[a] + 10)));
        else if (std::strncmp(argv[a], "--summary=", 10) == 0) summary = argv[a] + 10;
        else {
            std::fprintf(stderr, "usage: %s [--presses=N] [--threads=N] [--summary=file]\n", argv[0]);
            return 2;
        }
    }

    const std::vector<Case> cases = {
        perStepCase("reference", tarvex::Method::reference, 12, 3, false),
        perStepCase("exact", tarvex::Method::exact, 20, 3, false),
        perStepCase("exact", tarvex::Method::exact, 64, 3, false),
        perStepCase("adjoint", tarvex::Method::adjoint, 50, 3, false),
        perStepCase("adjoint", tarvex::Method::adjoint, 64, 8, false),
        perStepCase("exact", tarvex::Method::exact, 20, 3, true),
        perStepCase("adjoint", tarvex::Method::adjoint, 50, 3, true),
        momentsCase(50, 3),
        fitCase(100, 3),
    };

    std::string text;
    char line[1024];
    const std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    std::snprintf(line, sizeof line, "run %s, %u hardware threads, load average (1, 5, 15 min) before it %s\n", date,
                  std::thread::hardware_concurrency(), loadAverage().c_str());
    text += line;
    std::fputs(line, stdout);
    std::snprintf(line, sizeof line,
                  "Ctrl-C: seconds from the press to the end of the call (CallInterrupted, workers joined),\n"
                  "host asked at most every 10 ms as by the gateway; %d presses per case, 0.02 to 0.25 s into a\n"
                  "call of about 1.5 s (the fit: over the first half of it), a fresh call each\n\n"
                  "%-22s %7s %7s %9s %10s %10s\n",
                  presses, "call", "dim", "numLag", "threads", "median", "largest");
    text += line;
    std::fputs(line, stdout);
    double largest = 0.0;
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, several}) {
            if (threads > 1 && !c.threaded) continue;
            const Figure f = measure(c, threads, presses);
            std::snprintf(line, sizeof line, "%-22s %7zu %7zu %9u %8.1f ms %8.1f ms%s\n", f.name.c_str(), c.dim, c.K,
                          threads, 1e3 * f.median, 1e3 * f.largest,
                          f.endedBeforePress > 0 ? "  (some calls ended before the press)" : "");
            text += line;
            std::fputs(line, stdout);
            std::fflush(stdout);
            largest = std::max(largest, f.largest);
        }
    }
    std::snprintf(line, sizeof line, "\nlargest delay of all: %.1f ms; load average after the run %s\n", 1e3 * largest,
                  loadAverage().c_str());
    text += line;
    std::fputs(line, stdout);
    if (!summary.empty()) {
        FILE* file = std::fopen(summary.c_str(), "w");
        if (file == nullptr || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
            std::fprintf(stderr, "cannot write %s\n", summary.c_str());
            return 1;
        }
    }
    return 0;
}
