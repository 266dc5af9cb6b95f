// The profiler of a plain host: it appends the records to a file, a line of JSON each.
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "veltra/tracto.h"

namespace {

// Keeps one process-wide profiler behind the C functions, which check their arguments and pass the
// work on. Callbacks may be registered before or after initialisation; either way a detached
// thread hands each its start command once the profiler is initialised. Records are written under
// the same mutex that guards callbacks, type names and the file. Finalising waits for those
// threads, then closes the file, while callbacks and names stay for a later initialisation.
enum Result : int32_t { OK = 0, INVALID_ARGUMENT = 1, NOT_INITIALISED = 2, FILE_ERROR = 3, NO_THREAD = 4 };

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string EscapeForJson(std::string_view text) {
    std::string escaped;
    for (const unsigned char c : text) {
        if (c < ' ' || c == '"' || c == '\\') {
            char code[sizeof("\\u0000")];
            std::snprintf(code, sizeof(code), "\\u%04x", c);
            escaped += code;
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

class Profiler {
public:
    // Never destroyed: it is finalised by a static destructor of its user, or not at all.
    static Profiler& Instance() {
        static auto* const instance = new Profiler;
        return *instance;
    }

    Result RegisterCallback(uint32_t moduleId, TractoCallback callback) {
        // A second registration for the same module replaces the first.
        const std::lock_guard lock(mutex_);
        callbacks_[moduleId] = callback;
        return initialised_ ? SwitchOn(callback) : OK;
    }

    Result Init(const std::string& path) {
        // Opened before the lock is taken, so a slow file system does not hold up reports, and a
        // failure leaves the current file and state as they were. Mode "a" keeps earlier lines.
        File file(path.empty() ? nullptr : std::fopen(path.c_str(), "ae"));
        if (!path.empty() && !file) return FILE_ERROR;
        const std::lock_guard lock(mutex_);
        file_ = std::move(file);
        initialised_ = true;
        for (const auto& [moduleId, callback] : callbacks_) {
            if (const Result result = SwitchOn(callback); result != OK) return result;
        }
        return OK;
    }

    void Finalize() {
        std::unique_lock lock(mutex_);
        // The wait releases mutex_, which SendStartCommand needs to lower the count.
        callbacksEnded_.wait(lock, [this] { return runningCallbacks_ == 0; });
        initialised_ = false;
        file_.reset();
    }

    void NameType(uint16_t level, uint32_t type, std::string_view name) {
        const std::lock_guard lock(mutex_);
        // Escaped once here, so that Report can print the name as it stands.
        typeNames_[{level, type}] = EscapeForJson(name);
    }

    // Each line is flushed: it can be read at once, survives a crash, and does not mix with another process's.
    Result Report(const TractoApiRecord& record) {
        const std::lock_guard lock(mutex_);
        if (!initialised_) return NOT_INITIALISED;
        // Without an output file, records are accepted and dropped.
        if (!file_) return OK;
        // A type that was never named is printed with an empty name, since the lookup adds an
        // empty entry.
        const int written = std::fprintf(file_.get(),
                                         "{\"name\":\"%s\",\"type\":%u,\"level\":%u,\"threadId\":%u,\"itemId\":%" PRIu64
                                         ",\"beginTime\":%" PRIu64 ",\"endTime\":%" PRIu64 "}\n",
                                         typeNames_[{record.level, record.type}].c_str(), record.type, record.level,
                                         record.threadId, record.itemId, record.beginTime, record.endTime);
        return written > 0 && std::fflush(file_.get()) == 0 ? OK : FILE_ERROR;
    }

private:
    // With mutex_ held. The thread is detached, because nobody need come back to join it.
    Result SwitchOn(TractoCallback callback) {
        try {
            std::thread(&Profiler::SendStartCommand, this, callback).detach();
        } catch (const std::system_error&) {
            return NO_THREAD;
        }
        // Counted only once the thread exists, so a failed start leaves nothing for Finalize to
        // wait for. The new thread cannot lower the count first, because it needs the mutex held
        // here.
        ++runningCallbacks_;
        return OK;
    }

    void SendStartCommand(TractoCallback callback) {
        TractoCtrlData command{};
        command.switchWord = TRACTO_SWITCH_START;
        // Called without mutex_, so that the callback may itself name types or send reports. The
        // command lives on this stack and is gone after the call.
        callback(TRACTO_CTRL_SWITCH, &command, sizeof(command));
        const std::lock_guard lock(mutex_);
        --runningCallbacks_;
        callbacksEnded_.notify_all();
    }

    std::mutex mutex_;  // guards everything
    bool initialised_ = false;
    File file_;
    std::map<uint32_t, TractoCallback> callbacks_;                    // by module
    std::map<std::pair<uint16_t, uint32_t>, std::string> typeNames_;  // by level and type
    uint32_t runningCallbacks_ = 0;
    std::condition_variable callbacksEnded_;
};

}  // namespace

int32_t TractoRegisterCallback(uint32_t moduleId, TractoCallback callback) {
    if (callback == nullptr) return INVALID_ARGUMENT;
    return Profiler::Instance().RegisterCallback(moduleId, callback);
}

int32_t TractoInit(uint32_t /*kind*/, const void* data, uint32_t length) {
    TractoCommandHandleParams params{};
    if (data == nullptr || length < sizeof(params)) return INVALID_ARGUMENT;
    std::memcpy(&params, data, sizeof(params));
    // Keeps strnlen inside the array. With a length of 20 and a zero at index 12, the path has 12
    // characters.
    if (params.profDataLen > sizeof(params.profData)) return INVALID_ARGUMENT;
    return Profiler::Instance().Init(std::string(params.profData, strnlen(params.profData, params.profDataLen)));
}

int32_t TractoFinalize() {
    Profiler::Instance().Finalize();
    return OK;
}

int32_t TractoRegTypeInfo(uint16_t level, uint32_t typeId, const char* typeName) {
    if (typeName == nullptr) return INVALID_ARGUMENT;
    Profiler::Instance().NameType(level, typeId, typeName);
    return OK;
}

int32_t TractoReportApi(uint32_t /*flag*/, const TractoApiRecord* record) {
    if (record == nullptr || record->magic != TRACTO_RECORD_MAGIC) return INVALID_ARGUMENT;
    return Profiler::Instance().Report(*record);
}

uint64_t TractoSysCycleTime() {
    return std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch()).count();
}
