// Stand-in libmex: error exits of a MEX call, warnings, and the host's call
// frame.
//
// mexErrMsgTxt / mexErrMsgIdAndTxt behave as in classic MATLAB: they do not
// return but longjmp to the frame set up by standinCallMex, skipping the
// module's own frames (so a module must hold nothing it needs to release
// when it raises an error). mexWarnMsgIdAndTxt records the warning and
// returns, or, with warnings made errors, ends the call the same way. The
// frame and the last error are per thread.
#if defined(_WIN32)
#define TARVEX_HOST_API __declspec(dllexport)
#else
#define TARVEX_HOST_API __attribute__((visibility("default")))
#endif
#define STANDIN_BUILDING_MEX
#include "standin_host.h"

#include <atomic>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

constexpr size_t kIdCapacity = 256;
constexpr size_t kMessageCapacity = 4096;

struct CallFrame {
    std::jmp_buf jump;
    CallFrame* enclosing;
    mxArray** plhs;  // the call's output slots
    int slots;
};

struct ErrorRecord {
    char id[kIdCapacity];
    char message[kMessageCapacity];
    bool fromWarning;  // a warning made an error
};

thread_local CallFrame* currentFrame = nullptr;
thread_local ErrorRecord lastError = {{0}, {0}, false};

// What the module registered with mexAtExit (one module at a time, as MATLAB
// keeps one per MEX file).
void (*exitFunction)(void) = nullptr;

// Never destroyed: a module may print during static destruction of a test.
std::string& printedText() {
    static std::string* text = new std::string;
    return *text;
}

struct RaisedWarning {
    std::string id;
    std::string message;
    int outputsSet;
};

// Never destroyed, as the printed text.
std::vector<RaisedWarning>& raisedWarnings() {
    static std::vector<RaisedWarning>* warnings = new std::vector<RaisedWarning>;
    return *warnings;
}

std::atomic<bool> warningsAsErrors{false};

// A module talks to the host from the calling thread, inside a call.
void requireCallingThread(const char* function) {
    if (currentFrame == nullptr) {
        std::fprintf(stderr, "stand-in libmex: %s called outside a MEX call or from a worker thread\n", function);
        std::fflush(stderr);
        std::abort();
    }
}

std::string formatted(const char* format, va_list args) {
    if (format == nullptr) return "";
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (length > 0) {
        text.assign(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void copyBounded(char* out, size_t capacity, const char* text) {
    std::snprintf(out, capacity, "%s", text == nullptr ? "" : text);
}

void recordError(const char* id, const char* message, bool fromWarning = false) {
    copyBounded(lastError.id, kIdCapacity, id);
    copyBounded(lastError.message, kMessageCapacity, message);
    lastError.fromWarning = fromWarning;
}

[[noreturn]] void raiseError() {
    if (currentFrame == nullptr) {
        std::fprintf(stderr, "stand-in libmex: error raised outside a MEX call: [%s] %s\n", lastError.id,
                     lastError.message);
        std::fflush(stderr);
        std::abort();
    }
    std::longjmp(currentFrame->jump, 1);
}

// Runs the entry point inside a try block; false when an exception escaped.
// Kept apart from the setjmp frame so no object with a destructor lives in
// the function that longjmp returns to.
bool callCatching(StandinMexFunction mexFunction, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    try {
        mexFunction(nlhs, plhs, nrhs, prhs);
        return true;
    } catch (const std::exception& e) {
        char message[kMessageCapacity];
        std::snprintf(message, sizeof message, "C++ exception escaped mexFunction: %s", e.what());
        recordError("standin:uncaughtException", message);
    } catch (...) {
        recordError("standin:uncaughtException", "C++ exception of unknown type escaped mexFunction");
    }
    return false;
}

// 0 when mexFunction returned, 1 when it ended through an error.
int runInFrame(CallFrame* frame, StandinMexFunction mexFunction, int nlhs, mxArray** plhs, int nrhs,
               const mxArray** prhs) {
    frame->plhs = plhs;
    frame->slots = nlhs > 1 ? nlhs : 1;
    frame->enclosing = currentFrame;
    currentFrame = frame;
    if (setjmp(frame->jump) != 0) {
        currentFrame = frame->enclosing;
        return 1;
    }
    const bool returned = callCatching(mexFunction, nlhs, plhs, nrhs, prhs);
    currentFrame = frame->enclosing;
    return returned ? 0 : 1;
}

bool isInput(const mxArray* pa, int nrhs, const mxArray** prhs) {
    for (int k = 0; k < nrhs; ++k)
        if (prhs[k] == pa) return true;
    return false;
}

// MATLAB's checks on what a returning module left in plhs.
bool outputsValid(int nlhs, int slots, mxArray** plhs, int nrhs, const mxArray** prhs) {
    for (int k = 0; k < slots; ++k) {
        if (plhs[k] == nullptr) {
            if (k < nlhs) {
                char message[128];
                std::snprintf(message, sizeof message, "Output argument %d was not assigned during the call.", k + 1);
                recordError("standin:unassignedOutput", message);
                return false;
            }
            continue;
        }
        if (!standinIsLiveArray(plhs[k]) || isInput(plhs[k], nrhs, prhs)) {
            char message[128];
            std::snprintf(message, sizeof message, "Output argument %d is not a new array of this host.", k + 1);
            recordError("standin:badOutput", message);
            plhs[k] = nullptr;  // not ours to destroy
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

void mexErrMsgTxt(const char* message) {
    recordError("", message);
    raiseError();
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    char message[kMessageCapacity] = {0};
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    recordError(identifier, message);
    raiseError();
}

void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
    requireCallingThread("mexWarnMsgIdAndTxt");
    // Plain buffers: nothing with a destructor may be alive here if the
    // warning ends the call.
    char message[kMessageCapacity] = {0};
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    if (warningsAsErrors.load()) {
        recordError(identifier, message, true);
        raiseError();
    }
    int outputsSet = 0;
    for (int k = 0; k < currentFrame->slots; ++k) outputsSet += currentFrame->plhs[k] != nullptr;
    raisedWarnings().push_back(RaisedWarning{identifier == nullptr ? "" : identifier, message, outputsSet});
}

int mexPrintf(const char* format, ...) {
    requireCallingThread("mexPrintf");
    va_list args;
    va_start(args, format);
    const std::string text = formatted(format, args);
    va_end(args);
    printedText() += text;
    return static_cast<int>(text.size());
}

int mexAtExit(void (*function)(void)) {
    if (currentFrame == nullptr) {
        std::fprintf(stderr, "stand-in libmex: mexAtExit called outside a MEX call or from a worker thread\n");
        std::fflush(stderr);
        std::abort();
    }
    exitFunction = function;
    return 0;
}

int standinRunExitFunction(void) {
    void (*function)(void) = exitFunction;
    exitFunction = nullptr;
    if (function == nullptr) return 0;
    function();
    return 1;
}

int standinCallMex(StandinMexFunction mexFunction, int nlhs, mxArray** plhs, int nrhs, const mxArray** prhs) {
    const int slots = nlhs > 1 ? nlhs : 1;
    for (int k = 0; k < slots; ++k) plhs[k] = nullptr;
    recordError("", "");
    CallFrame frame;
    int status = runInFrame(&frame, mexFunction, nlhs, plhs, nrhs, prhs);
    if (status == 0 && !outputsValid(nlhs, slots, plhs, nrhs, prhs)) status = 1;
    if (status != 0) {
        for (int k = 0; k < slots; ++k) {
            if (plhs[k] != nullptr && standinIsLiveArray(plhs[k]) && !isInput(plhs[k], nrhs, prhs))
                standinDestroyArray(plhs[k]);
            plhs[k] = nullptr;
        }
    }
    return status;
}

const char* standinLastErrorId(void) { return lastError.id; }
const char* standinLastErrorMessage(void) { return lastError.message; }
int standinLastErrorWasWarning(void) { return lastError.fromWarning ? 1 : 0; }
size_t standinWarningCount(void) { return raisedWarnings().size(); }
const char* standinWarningId(size_t k) {
    return k < raisedWarnings().size() ? raisedWarnings()[k].id.c_str() : nullptr;
}
const char* standinWarningMessage(size_t k) {
    return k < raisedWarnings().size() ? raisedWarnings()[k].message.c_str() : nullptr;
}
int standinWarningOutputsSet(size_t k) { return k < raisedWarnings().size() ? raisedWarnings()[k].outputsSet : -1; }
void standinClearWarnings(void) { raisedWarnings().clear(); }
void standinWarningsAsErrors(int asErrors) { warningsAsErrors.store(asErrors != 0); }

const char* standinPrintedText(void) { return printedText().c_str(); }
void standinClearPrinted(void) { printedText().clear(); }

}  // extern "C"
