// The k4a / k4abt stand-in: a camera played from a script (k4a_script.h), or none.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <k4a/k4a.h>
#include <k4abt.h>

#include "k4a_script.h"
#include "script_file.h"

namespace {

struct Joint {
    float position[3] = {0, 0, 0};
    float orientation[4] = {1, 0, 0, 0};  // w, x, y, z
    int32_t confidence = 2;
};

struct Body {
    uint32_t id = 0;
    bool skeletonFails = false;
    Joint joints[K4ABT_JOINT_COUNT];
};

// The outcomes start as succeeded, so a bare "tick 3" line already gives a capture, and its result
// is a frame without bodies.
struct Tick {
    k4a_wait_result_t capture = K4A_WAIT_RESULT_SUCCEEDED;
    k4a_wait_result_t enqueue = K4A_WAIT_RESULT_SUCCEEDED;
    k4a_wait_result_t result = K4A_WAIT_RESULT_SUCCEEDED;
    std::vector<Body> bodies;
};

struct Script {
    uint32_t devices = 0;
    std::set<std::string> failing;
    std::string trace;
    std::map<uint64_t, Tick> ticks;
    std::optional<Tick> everyTick;

    // The block of tick n, or null when it gets no capture.
    const Tick* block(uint64_t n) const {
        // A tick's own block replaces the "tick *" block as a whole; nothing is merged. If "tick
        // *" has a body and tick 2 says only "result failed", tick 2 does not inherit the body.
        auto it = ticks.find(n);
        if (it != ticks.end()) return &it->second;
        return everyTick ? &*everyTick : nullptr;
    }
};

// Reads the words of one line, each as the type the directive wants.
class Line {
public:
    Line(const std::string& text, int number) : number(number) {
        // Without a '#', find gives npos and substr keeps the whole line. A line that is blank or
        // only a comment ends up with no words, which parse skips.
        std::istringstream in(text.substr(0, text.find('#')));
        for (std::string w; in >> w;) words.push_back(w);
    }
    std::vector<std::string> words;

    // Being noreturn lets outcome end in a call to fail without returning a value.
    [[noreturn]] void fail(const std::string& why) const {
        throw std::invalid_argument("line " + std::to_string(number) + ": " + why);
    }
    // n counts the directive word too, so expect(2) reports "takes 1 values". The line must have
    // at least one word, because the message quotes words[0].
    void expect(size_t n) const {
        if (words.size() != n) fail("'" + words[0] + "' takes " + std::to_string(n - 1) + " values");
    }
    float real(size_t i) const {
        char* end = nullptr;
        // strtof stops at the first character it cannot use, so "1.5x" leaves end at 'x' and is
        // refused instead of being read as 1.5.
        float v = std::strtof(words.at(i).c_str(), &end);
        if (*end != '\0') fail("not a number: " + words[i]);
        return v;
    }
    uint64_t whole(size_t i, uint64_t max) const {
        char* end = nullptr;
        const std::string& w = words.at(i);
        unsigned long long v = std::strtoull(w.c_str(), &end, 10);
        // The sign needs its own check because strtoull accepts it and wraps: "-1" would become
        // 18446744073709551615, which passes as a tick number.
        if (w.empty() || w[0] == '-' || *end != '\0' || v > max) fail("not a count up to " + std::to_string(max) + ": " + w);
        return v;
    }
    k4a_wait_result_t outcome(size_t i) const {
        if (words.at(i) == "failed") return K4A_WAIT_RESULT_FAILED;
        if (words[i] == "timeout") return K4A_WAIT_RESULT_TIMEOUT;
        fail("outcome is failed or timeout: " + words[i]);
    }
    // Position, orientation and confidence from word `i` on.
    Joint joint(size_t i) const {
        Joint j;
        for (int k = 0; k < 3; ++k) j.position[k] = real(i + k);
        for (int k = 0; k < 4; ++k) j.orientation[k] = real(i + 3 + k);
        // The confidence may be any int32, not just the levels the SDK knows, so a script can also
        // feed unusual values to the program.
        char* end = nullptr;
        long c = std::strtol(words.at(i + 7).c_str(), &end, 10);
        if (*end != '\0' || c < INT32_MIN || c > INT32_MAX) fail("not a confidence: " + words[i + 7]);
        j.confidence = static_cast<int32_t>(c);
        return j;
    }

private:
    int number;
};

// Reads the text line by line, with `tick` as the current block that later lines fill in. The
// first bad line throws, so a caller gets either a complete script or none.
Script parse(const std::string& text) {
    Script s;
    s.devices = 1;
    // Stays valid while blocks are added, because map nodes do not move and everyTick lives inside
    // `s`.
    Tick* tick = nullptr;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        Line line(raw, number);
        const auto& w = line.words;
        if (w.empty()) continue;
        const std::string& d = w[0];
        // Looked up anew for each line, since adding a body may move the vector's elements and
        // leave an older pointer dangling.
        Body* body = tick && !tick->bodies.empty() ? &tick->bodies.back() : nullptr;
        if (d == "devices") {
            line.expect(2);
            s.devices = static_cast<uint32_t>(line.whole(1, UINT32_MAX));
        } else if (d == "fail") {
            line.expect(2);
            if (w[1] != "start_cameras" && w[1] != "calibration" && w[1] != "tracker") line.fail("no step " + w[1]);
            s.failing.insert(w[1]);
        } else if (d == "trace") {
            // Taken from the raw line, because the split words have lost the blanks and everything
            // from '#' on, both of which a path may contain.
            s.trace = vyr::script_file::rest(raw, "trace");
            if (s.trace.empty()) line.fail("'trace' takes a path");
        } else if (d == "tick") {
            line.expect(2);
            // A second "tick *" starts that block afresh, whereas naming a numbered tick again
            // continues the block it already has.
            if (w[1] == "*")
                tick = &s.everyTick.emplace();
            else
                tick = &s.ticks[line.whole(1, UINT64_MAX)];
        } else if (!tick) {
            // The order of the branches sets the scope: directives above this one work anywhere,
            // those below need a tick, and those after the body check need a body as well. An
            // unknown word before the first tick is therefore reported as outside a tick.
            line.fail("'" + d + "' outside a tick");
        } else if (d == "capture" || d == "enqueue" || d == "result") {
            line.expect(2);
            (d == "capture" ? tick->capture : d == "enqueue" ? tick->enqueue : tick->result) = line.outcome(1);
        } else if (d == "body") {
            line.expect(2);
            tick->bodies.emplace_back().id = static_cast<uint32_t>(line.whole(1, UINT32_MAX));
        } else if (!body) {
            line.fail("'" + d + "' before a body");
        } else if (d == "skeleton") {
            line.expect(2);
            if (w[1] != "failed") line.fail("'skeleton' takes failed");
            body->skeletonFails = true;
        } else if (d == "joints") {
            // Nine words are the directive, three for position, four for orientation and one for
            // confidence. "joint" has ten because of its index.
            line.expect(9);
            for (Joint& j : body->joints) j = line.joint(1);
        } else if (d == "joint") {
            line.expect(10);
            body->joints[line.whole(1, K4ABT_JOINT_COUNT - 1)] = line.joint(2);
        } else {
            line.fail("unknown directive " + d);
        }
    }
    return s;
}

}  // namespace

struct _k4a_device_t {
    uint32_t index = 0;
    bool started = false;
};
struct _k4a_capture_t {
    // Only the tick's number is kept; the enqueue and pop calls use it to find the same script
    // block again.
    uint64_t tick = 0;
};
struct _k4abt_tracker_t {
    // Empty when nothing waits. There is room for one tick, so a second enqueue before a pop
    // replaces the first.
    std::optional<uint64_t> queued;
};
struct _k4abt_frame_t {
    std::vector<Body> bodies;
};

namespace {

// Live handles of one kind; a handle that is not here is refused.
template <typename T>
class Pool {
public:
    // Takes ownership and returns the object's address as the handle. The address is read before
    // the move, which leaves `owned` null.
    T* add(T value) {
        auto owned = std::make_unique<T>(std::move(value));
        T* handle = owned.get();
        items[handle] = std::move(owned);
        return handle;
    }
    // Compares addresses without dereferencing, so null or an already released handle can be
    // looked up. Null is never a key, as add stores only real objects.
    T* find(T* handle) const { return items.count(handle) ? handle : nullptr; }
    bool remove(T* handle) { return items.erase(handle) > 0; }
    int size() const { return static_cast<int>(items.size()); }
    template <typename F>
    bool any(F test) const {
        for (const auto& item : items)
            if (test(*item.second)) return true;
        return false;
    }
    void clear() { items.clear(); }

private:
    std::map<T*, std::unique_ptr<T>> items;
};

struct State {
    Script script;  // no camera until a script is read
    vyr::script_file::CallLog log;
    // Number of the next tick. It is shared by all devices and goes back to 0 only in load, not
    // when cameras are stopped or closed.
    uint64_t ticks = 0;
    Pool<_k4a_device_t> devices;
    Pool<_k4a_capture_t> captures;
    Pool<_k4abt_tracker_t> trackers;
    Pool<_k4abt_frame_t> frames;

    // Calls traceTo even for a script without a trace path, because the empty path is what closes
    // the previous script's trace file.
    void use(Script s) {
        script = std::move(s);
        log.traceTo(script.trace);
    }
};

// The first call builds the state and reads the environment's script. The callback fills the local
// `fresh`, since calling state() there would re-enter an initialization that is still running. If
// parse throws, use is not reached and the default script with 0 devices stays.
State& state() {
    static State s = [] {
        State fresh;
        vyr::script_file::loadFromEnvironment("VYR_K4A_SCRIPT",
                                              [&fresh](const std::string& text) { fresh.use(parse(text)); });
        return fresh;
    }();
    return s;
}

void note(const std::string& line) { state().log.note(line); }

const char* text(k4a_result_t r) { return r == K4A_RESULT_SUCCEEDED ? "succeeded" : "failed"; }
const char* text(k4a_wait_result_t r) {
    return r == K4A_WAIT_RESULT_SUCCEEDED ? "succeeded" : r == K4A_WAIT_RESULT_FAILED ? "failed" : "timeout";
}

// Records the outcome and hands it back, so that each exit of an SDK call can log and return in
// one expression.
k4a_result_t noted(const std::string& call, k4a_result_t r) {
    note(call + " -> " + text(r));
    return r;
}
k4a_wait_result_t noted(const std::string& call, k4a_wait_result_t r) {
    note(call + " -> " + text(r));
    return r;
}

// %g keeps up to six significant digits and drops trailing zeros, so the float 0.1 is logged as
// "0.1" and not with its rounding error as a double.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

bool failing(const char* step) { return state().script.failing.count(step) > 0; }

}  // namespace

namespace vyr {
namespace k4a_script {

// Parses before touching the state, so a bad script throws and leaves the current camera, handles
// and record as they were. If this is the first use of the layer, state() still reads the
// environment's script, which is then replaced below.
void load(const std::string& text) {
    Script script = parse(text);
    State& s = state();
    // Emptying the pools frees every object, so handles from before the load are no longer found
    // and the counts in live() start at 0.
    s.devices.clear();
    s.captures.clear();
    s.trackers.clear();
    s.frames.clear();
    s.ticks = 0;
    s.log.keep();
    s.use(std::move(script));
}

std::vector<std::string> calls() { return state().log.calls(); }

Live live() {
    const State& s = state();
    // Filled by position, so the order must follow the fields of Live: trackers come before
    // captures. All four are ints, and a swap would compile unnoticed.
    return {s.devices.size(), s.trackers.size(), s.captures.size(), s.frames.size()};
}

}  // namespace k4a_script
}  // namespace vyr

extern "C" {

k4a_result_t k4a_device_open(uint32_t index, k4a_device_t* device_handle) {
    State& s = state();
    const std::string call = "k4a_device_open " + std::to_string(index);
    // An index stays taken until its handle is closed. With "devices 2", indexes 0 and 1 can each
    // be open once, and 2 fails.
    const bool open = s.devices.any([index](const _k4a_device_t& d) { return d.index == index; });
    if (!device_handle || index >= s.script.devices || open) return noted(call, K4A_RESULT_FAILED);
    *device_handle = s.devices.add({index, false});
    return noted(call, K4A_RESULT_SUCCEEDED);
}

k4a_result_t k4a_device_start_cameras(k4a_device_t device_handle, const k4a_device_configuration_t* c) {
    k4a_device_t device = state().devices.find(device_handle);
    std::string call = "k4a_device_start_cameras";
    // The configuration is logged before it is checked, so a refused start still shows what was
    // asked for. A null configuration leaves just the call's name.
    if (c)
        call += " color_format=" + std::to_string(c->color_format) +
                " color_resolution=" + std::to_string(c->color_resolution) +
                " depth_mode=" + std::to_string(c->depth_mode) + " camera_fps=" + std::to_string(c->camera_fps) +
                " synchronized_images_only=" + std::to_string(c->synchronized_images_only) +
                " depth_delay_off_color_usec=" + std::to_string(c->depth_delay_off_color_usec) +
                " wired_sync_mode=" + std::to_string(c->wired_sync_mode) +
                " subordinate_delay_off_master_usec=" + std::to_string(c->subordinate_delay_off_master_usec) +
                " disable_streaming_indicator=" + std::to_string(c->disable_streaming_indicator);
    // Starting cameras that already run fails; k4a_device_stop_cameras makes a new start possible.
    if (!device || !c || device->started || failing("start_cameras")) return noted(call, K4A_RESULT_FAILED);
    device->started = true;
    return noted(call, K4A_RESULT_SUCCEEDED);
}

k4a_result_t k4a_device_get_calibration(k4a_device_t device_handle, const k4a_depth_mode_t depth_mode,
                                        const k4a_color_resolution_t color_resolution,
                                        k4a_calibration_t* calibration) {
    const std::string call = "k4a_device_get_calibration depth_mode=" + std::to_string(depth_mode) +
                             " color_resolution=" + std::to_string(color_resolution);
    if (!state().devices.find(device_handle) || !calibration || failing("calibration"))
        return noted(call, K4A_RESULT_FAILED);
    // The calibration consists only of the two modes, which k4abt_tracker_create writes to the log
    // when it receives them.
    calibration->depth_mode = depth_mode;
    calibration->color_resolution = color_resolution;
    return noted(call, K4A_RESULT_SUCCEEDED);
}

k4a_wait_result_t k4a_device_get_capture(k4a_device_t device_handle, k4a_capture_t* capture_handle,
                                         int32_t timeout_in_ms) {
    State& s = state();
    const std::string call = "k4a_device_get_capture timeout=" + std::to_string(timeout_in_ms);
    k4a_device_t device = s.devices.find(device_handle);
    // Cleared first, so that the caller holds null, not an old handle, after a failure or a
    // time-out.
    if (capture_handle) *capture_handle = nullptr;
    if (!device || !device->started || !capture_handle) return noted(call, K4A_WAIT_RESULT_FAILED);
    // Counted only after the checks, so a call on a stopped camera uses up no tick. Time-outs and
    // scripted failures below do use one: if tick 2 says "capture timeout", the third accepted
    // call times out and the fourth plays tick 3.
    const uint64_t tick = s.ticks++;
    const Tick* block = s.script.block(tick);
    // A time-out is returned at once, whatever timeout_in_ms says; the value is only logged.
    if (!block) return noted(call, K4A_WAIT_RESULT_TIMEOUT);
    if (block->capture != K4A_WAIT_RESULT_SUCCEEDED) return noted(call, block->capture);
    *capture_handle = s.captures.add({tick});
    return noted(call, K4A_WAIT_RESULT_SUCCEEDED);
}

void k4a_capture_release(k4a_capture_t capture_handle) {
    // Removing the handle frees the capture. A second release finds nothing and is recorded as an
    // invalid handle.
    note(state().captures.remove(capture_handle) ? "k4a_capture_release" : "k4a_capture_release invalid handle");
}

void k4a_device_stop_cameras(k4a_device_t device_handle) {
    k4a_device_t device = state().devices.find(device_handle);
    if (device) device->started = false;
    note(device ? "k4a_device_stop_cameras" : "k4a_device_stop_cameras invalid handle");
}

void k4a_device_close(k4a_device_t device_handle) {
    // Frees the index for another open, even if the cameras were still running. Captures already
    // taken stay live and need their own release.
    note(state().devices.remove(device_handle) ? "k4a_device_close" : "k4a_device_close invalid handle");
}

k4a_result_t k4abt_tracker_create(const k4a_calibration_t* calibration, k4abt_tracker_configuration_t config,
                                  k4abt_tracker_t* tracker_handle) {
    std::string call = "k4abt_tracker_create";
    if (calibration)
        call += " depth_mode=" + std::to_string(calibration->depth_mode) +
                " color_resolution=" + std::to_string(calibration->color_resolution);
    // The model path is logged in quotes, so a file called null can be told from a null pointer.
    call += " sensor_orientation=" + std::to_string(config.sensor_orientation) +
            " processing_mode=" + std::to_string(config.processing_mode) +
            " gpu_device_id=" + std::to_string(config.gpu_device_id) +
            " model_path=" + (config.model_path ? "\"" + std::string(config.model_path) + "\"" : "null");
    // The mode may hold any int32, so both ends are checked: -1 and 5 fail, 0 to 4 pass.
    const bool knownMode = config.processing_mode >= K4ABT_TRACKER_PROCESSING_MODE_GPU &&
                           config.processing_mode <= K4ABT_TRACKER_PROCESSING_MODE_GPU_DIRECTML;
    if (!calibration || !tracker_handle || !knownMode || failing("tracker")) return noted(call, K4A_RESULT_FAILED);
    *tracker_handle = state().trackers.add({});
    return noted(call, K4A_RESULT_SUCCEEDED);
}

void k4abt_tracker_set_temporal_smoothing(k4abt_tracker_t tracker_handle, float smoothing_factor) {
    // The factor is recorded and has no effect on the joints, which come from the script
    // unchanged.
    note("k4abt_tracker_set_temporal_smoothing " + number(smoothing_factor) +
         (state().trackers.find(tracker_handle) ? "" : " invalid handle"));
}

k4a_wait_result_t k4abt_tracker_enqueue_capture(k4abt_tracker_t tracker_handle, k4a_capture_t capture_handle,
                                                int32_t timeout_in_ms) {
    State& s = state();
    const std::string call = "k4abt_tracker_enqueue_capture timeout=" + std::to_string(timeout_in_ms);
    k4abt_tracker_t tracker = s.trackers.find(tracker_handle);
    k4a_capture_t capture = s.captures.find(capture_handle);
    if (!tracker || !capture) return noted(call, K4A_WAIT_RESULT_FAILED);
    const Tick* block = s.script.block(capture->tick);
    // A scripted failure or time-out returns before `queued` is set, so a tick queued earlier
    // remains for the next pop.
    if (block && block->enqueue != K4A_WAIT_RESULT_SUCCEEDED) return noted(call, block->enqueue);
    // Copies the number and keeps no hold on the capture, so the caller may release it right after
    // this call and still must do so.
    tracker->queued = capture->tick;
    return noted(call, K4A_WAIT_RESULT_SUCCEEDED);
}

k4a_wait_result_t k4abt_tracker_pop_result(k4abt_tracker_t tracker_handle, k4abt_frame_t* body_frame_handle,
                                           int32_t timeout_in_ms) {
    State& s = state();
    const std::string call = "k4abt_tracker_pop_result timeout=" + std::to_string(timeout_in_ms);
    k4abt_tracker_t tracker = s.trackers.find(tracker_handle);
    if (body_frame_handle) *body_frame_handle = nullptr;
    if (!tracker || !body_frame_handle) return noted(call, K4A_WAIT_RESULT_FAILED);
    // Nothing queued, or already popped: no later call of another thread is waited for, and the
    // answer is a time-out straight away.
    if (!tracker->queued) return noted(call, K4A_WAIT_RESULT_TIMEOUT);
    const Tick* block = s.script.block(*tracker->queued);
    // Emptied before the outcome is checked, so a pop that is scripted to fail also uses up the
    // capture, and the next pop times out. The frame then gets its own copy of the bodies and
    // depends on neither capture nor tracker.
    tracker->queued.reset();
    if (block && block->result != K4A_WAIT_RESULT_SUCCEEDED) return noted(call, block->result);
    *body_frame_handle = s.frames.add({block ? block->bodies : std::vector<Body>{}});
    return noted(call, K4A_WAIT_RESULT_SUCCEEDED);
}

void k4abt_tracker_shutdown(k4abt_tracker_t tracker_handle) {
    // Only recorded: the tracker stays in the pool, and counts as live, until
    // k4abt_tracker_destroy.
    note(state().trackers.find(tracker_handle) ? "k4abt_tracker_shutdown" : "k4abt_tracker_shutdown invalid handle");
}

void k4abt_tracker_destroy(k4abt_tracker_t tracker_handle) {
    note(state().trackers.remove(tracker_handle) ? "k4abt_tracker_destroy" : "k4abt_tracker_destroy invalid handle");
}

uint32_t k4abt_frame_get_num_bodies(k4abt_frame_t body_frame_handle) {
    k4abt_frame_t frame = state().frames.find(body_frame_handle);
    // An invalid handle gives 0, the same as a frame without bodies; only the log line tells the
    // two apart.
    const uint32_t n = frame ? static_cast<uint32_t>(frame->bodies.size()) : 0;
    note("k4abt_frame_get_num_bodies -> " + std::to_string(n) + (frame ? "" : " invalid handle"));
    return n;
}

k4a_result_t k4abt_frame_get_body_skeleton(k4abt_frame_t body_frame_handle, uint32_t index,
                                           k4abt_skeleton_t* skeleton) {
    k4abt_frame_t frame = state().frames.find(body_frame_handle);
    const std::string call = "k4abt_frame_get_body_skeleton " + std::to_string(index);
    // The order of the tests matters, as bodies[index] may be read only once the frame and the
    // index are known to be good. On failure the caller's skeleton is left untouched.
    if (!frame || !skeleton || index >= frame->bodies.size() || frame->bodies[index].skeletonFails)
        return noted(call, K4A_RESULT_FAILED);
    const Body& body = frame->bodies[index];
    for (int j = 0; j < K4ABT_JOINT_COUNT; ++j) {
        k4abt_joint_t& out = skeleton->joints[j];
        for (int k = 0; k < 3; ++k) out.position.v[k] = body.joints[j].position[k];
        // Both arrays store w first, so the index carries over directly: the default 1 0 0 0
        // arrives as w = 1.
        for (int k = 0; k < 4; ++k) out.orientation.v[k] = body.joints[j].orientation[k];
        out.confidence_level = body.joints[j].confidence;
    }
    return noted(call, K4A_RESULT_SUCCEEDED);
}

uint32_t k4abt_frame_get_body_id(k4abt_frame_t body_frame_handle, uint32_t index) {
    k4abt_frame_t frame = state().frames.find(body_frame_handle);
    // An unknown body has the id 0xFFFFFFFF.
    const uint32_t id = frame && index < frame->bodies.size() ? frame->bodies[index].id : UINT32_MAX;
    note("k4abt_frame_get_body_id " + std::to_string(index) + " -> " + std::to_string(id));
    return id;
}

void k4abt_frame_release(k4abt_frame_t body_frame_handle) {
    // The frame owns its bodies, so they go with it; skeletons already read are the caller's
    // copies and remain usable.
    note(state().frames.remove(body_frame_handle) ? "k4abt_frame_release" : "k4abt_frame_release invalid handle");
}

}  // extern "C"
