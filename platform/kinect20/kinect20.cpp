// The Kinect20 stand-in: a sensor played from a script (kinect20_script.h), or none.

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Kinect.h>

#include "kinect20_script.h"
#include "script_file.h"

namespace {

constexpr HRESULT kOk = 0;
// The cast turns the set top bit into a negative HRESULT (0x80004005 becomes -2147467259), which
// is what the `result >= 0` test in noted() relies on.
constexpr HRESULT kFailed = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000Au);  // no new frame

struct ScriptBody {
    bool tracked = true;
    std::set<std::string> failing;  // tracked, joints, orientations
    Joint joints[JointType_Count];
    JointOrientation orientations[JointType_Count];

    // Each entry carries its own index as JointType. readJoint leaves that field alone, so it
    // stays right whatever a script says about the joint.
    ScriptBody() {
        for (int j = 0; j < JointType_Count; ++j) {
            joints[j] = {static_cast<JointType>(j), {0, 0, 0}, TrackingState_Tracked};
            orientations[j] = {static_cast<JointType>(j), {0, 0, 0, 1}};
        }
    }
};

struct ScriptFrame {
    std::set<std::string> failing;  // acquire, time, bodies
    std::map<UINT, ScriptBody> bodies;
};

struct Script {
    bool sensor = false;
    std::set<std::string> failing;  // start steps
    std::string trace;
    std::map<uint64_t, ScriptFrame> frames;
    // Optional, because an empty "frame *" block still yields frames without bodies, while no such
    // block yields no frame at all.
    std::optional<ScriptFrame> everyFrame;

    // A frame's own block replaces the "frame *" block entirely; the two are not merged. With
    // blocks "*" and 2, calls 0 and 1 get "*", call 2 gets its own, and call 3 gets "*" again. The
    // pointer leads into this Script, so it must not be kept once another script is put in use.
    const ScriptFrame* block(uint64_t n) const {
        auto it = frames.find(n);
        if (it != frames.end()) return &it->second;
        return everyFrame ? &*everyFrame : nullptr;
    }
};

[[noreturn]] void fail(int number, const std::string& why) {
    throw std::invalid_argument("line " + std::to_string(number) + ": " + why);
}

// The whole word has to be consumed, so "1.5m" is refused rather than read as 1.5.
float real(const std::string& word, int number) {
    char* end = nullptr;
    float v = std::strtof(word.c_str(), &end);
    if (*end != '\0') fail(number, "not a number: " + word);
    return v;
}

// The limit is exclusive: with BODY_COUNT, "5" passes and "6" fails. A leading minus needs its own
// test because strtoul accepts it and wraps the value. A number too large comes back as the
// highest unsigned long, which no limit lets through.
unsigned long below(const std::string& word, unsigned long limit, int number) {
    char* end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (word.empty() || word[0] == '-' || *end != '\0' || v >= limit) fail(number, "not an index below " + std::to_string(limit) + ": " + word);
    return v;
}

// "<X Y Z> <x y z w> <state>" from w[at] on.
void readJoint(const std::vector<std::string>& w, size_t at, int number, Joint& joint, JointOrientation& orientation) {
    joint.Position = {real(w[at], number), real(w[at + 1], number), real(w[at + 2], number)};
    orientation.Orientation = {real(w[at + 3], number), real(w[at + 4], number), real(w[at + 5], number),
                               real(w[at + 6], number)};
    // 0 to 3: what the runtime's tracking-state enumeration holds.
    char* end = nullptr;
    long state = std::strtol(w[at + 7].c_str(), &end, 10);
    if (*end != '\0' || state < 0 || state > 3) fail(number, "not a tracking state from 0 to 3: " + w[at + 7]);
    // The cast is defined for 3 too, although the enumeration here names only 0 to 2: its values
    // need two bits, which cover 0 to 3.
    joint.TrackingState = static_cast<TrackingState>(state);
}

// Reads the text line by line, with `frame` and `body` remembering which block the following lines
// describe. The order of the branches matters: directives for the whole script are tried first,
// then a frame is required, then a body. A misspelt directive is therefore reported according to
// how far the script has got, such as "outside a frame" before the first block.
Script parse(const std::string& text) {
    static const std::set<std::string> kStartSteps = {"open", "coordinate_mapper", "body_frame_source", "open_reader"};
    Script s;
    s.sensor = true;
    // Both point into `s`. They stay valid while further blocks are added because a std::map does
    // not move its elements.
    ScriptFrame* frame = nullptr;
    ScriptBody* body = nullptr;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream line(raw.substr(0, raw.find('#')));
        std::vector<std::string> w;
        for (std::string word; line >> word;) w.push_back(word);
        if (w.empty()) continue;
        const std::string& d = w[0];
        const bool failed = w.size() == 2 && w[1] == "failed";
        if (d == "sensor" && w.size() == 2 && w[1] == "none") {
            s.sensor = false;
        } else if (d == "fail" && w.size() == 2 && kStartSteps.count(w[1])) {
            // An unknown step name does not match this branch and ends in one of the errors below,
            // so a typing mistake cannot pass as a step that never fails.
            s.failing.insert(w[1]);
        } else if (d == "trace" && w.size() >= 2) {
            // Takes the path from the raw line instead of w[1], since a path with blanks is split
            // into several words.
            s.trace = vyr::script_file::rest(raw, "trace");
        } else if (d == "frame" && w.size() == 2) {
            // A repeated "frame 3" goes on with the block already there, whereas a repeated "frame
            // *" starts an empty one. Clearing `body` keeps joint lines from reaching a body of
            // the previous frame.
            frame = w[1] == "*" ? &s.everyFrame.emplace() : &s.frames[below(w[1], UINT64_MAX, number)];
            body = nullptr;
        } else if (!frame) {
            fail(number, "'" + raw + "' outside a frame");
        } else if ((d == "acquire" || d == "time" || d == "bodies") && failed) {
            frame->failing.insert(d);
        } else if (d == "body" && (w.size() == 2 || (w.size() == 3 && w[2] == "untracked"))) {
            // Assigning a fresh ScriptBody makes a repeated slot start again from the defaults,
            // dropping earlier joints and failures.
            body = &(frame->bodies[below(w[1], BODY_COUNT, number)] = ScriptBody());
            body->tracked = w.size() == 2;
        } else if (!body) {
            fail(number, "'" + raw + "' is not a frame directive, or comes before a body");
        } else if ((d == "tracked" || d == "joints" || d == "orientations") && failed) {
            body->failing.insert(d);
        } else if (d == "joints" && w.size() == 9) {
            for (int j = 0; j < JointType_Count; ++j) readJoint(w, 1, number, body->joints[j], body->orientations[j]);
        } else if (d == "joint" && w.size() == 10) {
            const unsigned long j = below(w[1], JointType_Count, number);
            readJoint(w, 2, number, body->joints[j], body->orientations[j]);
        } else {
            fail(number, "cannot read '" + raw + "'");
        }
    }
    return s;
}

struct State {
    Script script;  // no sensor until a script is read
    vyr::script_file::CallLog log;
    uint64_t acquired = 0;
    std::map<std::string, int> live;

    // The trace path is read from the member, as `s` has already been moved from.
    void use(Script s) {
        script = std::move(s);
        log.traceTo(script.trace);
    }
};

// The first caller triggers the reading of the environment script. The lambda fills a local State
// because calling state() again during the initialisation of its own static would be undefined.
// parse() must not call state() for the same reason.
State& state() {
    static State s = [] {
        State fresh;
        vyr::script_file::loadFromEnvironment("VYR_KINECT20_SCRIPT",
                                              [&fresh](const std::string& text) { fresh.use(parse(text)); });
        return fresh;
    }();
    return s;
}

void note(const std::string& line) { state().log.note(line); }

// Lets a method record its outcome and return it in one statement. kPending is negative, so a call
// without a new frame is recorded as failed.
HRESULT noted(const std::string& call, HRESULT result) {
    note(call + (result >= 0 ? " -> ok" : " -> failed"));
    return result;
}

// Looks at the script in use at the time of the call, so a sensor handed out before load() follows
// the steps of the new script.
bool failing(const char* step) { return state().script.failing.count(step) > 0; }

// One reference when handed out; the last Release deletes the object.
template <typename Interface>
class Counted : public Interface {
public:
    explicit Counted(const char* kind) : kind(kind) { ++state().live[kind]; }
    // Virtual so that `delete this` in Release also destroys the derived class's members; the
    // interfaces' own destructors are not virtual. The entry is erased at zero so that live()
    // leaves the kind out.
    virtual ~Counted() {
        if (--state().live[kind] == 0) state().live.erase(kind);
    }
    ULONG Release() override {
        note(std::string(kind) + "::Release");
        // The count is copied to a local because `refs` is gone once the object is deleted. No
        // method raises the count, so the first Release already deletes.
        const ULONG left = --refs;
        if (left == 0) delete this;
        return left;
    }

protected:
    const char* kind;

private:
    ULONG refs = 1;
};

class Body final : public Counted<IBody> {
public:
    explicit Body(const ScriptBody& b) : Counted("IBody"), script(b) {}

    HRESULT get_IsTracked(BOOLEAN* tracked) override {
        if (!tracked || script.failing.count("tracked")) return noted("IBody::get_IsTracked", kFailed);
        *tracked = script.tracked;
        note(std::string("IBody::get_IsTracked -> ") + (script.tracked ? "tracked" : "not tracked"));
        return kOk;
    }
    // A capacity below 25 fails with nothing written; with a larger one only the first 25 entries
    // are filled.
    HRESULT GetJoints(UINT capacity, Joint* joints) override {
        const std::string call = "IBody::GetJoints " + std::to_string(capacity);
        if (!joints || capacity < JointType_Count || script.failing.count("joints")) return noted(call, kFailed);
        for (int j = 0; j < JointType_Count; ++j) joints[j] = script.joints[j];
        return noted(call, kOk);
    }
    HRESULT GetJointOrientations(UINT capacity, JointOrientation* orientations) override {
        const std::string call = "IBody::GetJointOrientations " + std::to_string(capacity);
        if (!orientations || capacity < JointType_Count || script.failing.count("orientations"))
            return noted(call, kFailed);
        for (int j = 0; j < JointType_Count; ++j) orientations[j] = script.orientations[j];
        return noted(call, kOk);
    }

private:
    // A copy, so the body stays usable after its frame is released or another script is loaded.
    ScriptBody script;
};

class BodyFrame final : public Counted<IBodyFrame> {
public:
    BodyFrame(uint64_t n, const ScriptFrame& f) : Counted("IBodyFrame"), n(n), script(f) {}

    // The time follows the call number, not the number of frames delivered, so calls without a new
    // frame leave gaps. If call 2 gets none, call 1 gives 333333 and call 3 gives 999999.
    HRESULT get_RelativeTime(TIMESPAN* relativeTime) override {
        if (!relativeTime || script.failing.count("time")) return noted("IBodyFrame::get_RelativeTime", kFailed);
        *relativeTime = static_cast<TIMESPAN>(n) * 333333;  // 30 frames a second, in 100 ns
        return noted("IBodyFrame::get_RelativeTime", kOk);
    }
    HRESULT GetAndRefreshBodyData(UINT capacity, IBody** bodies) override {
        const std::string call = "IBodyFrame::GetAndRefreshBodyData " + std::to_string(capacity);
        if (!bodies || capacity < BODY_COUNT || script.failing.count("bodies")) return noted(call, kFailed);
        // The caller has to initialise the array: slots without a scripted body are left as they
        // are, not set to null. A slot that still holds a body keeps that object and its old data,
        // so it must be released and set to null to receive this frame's. parse() keeps slots
        // below BODY_COUNT, so the index stays within the checked capacity.
        for (const auto& [slot, body] : script.bodies)
            if (!bodies[slot]) bodies[slot] = new Body(body);
        return noted(call, kOk);
    }

private:
    uint64_t n;
    ScriptFrame script;
};

class BodyFrameReader final : public Counted<IBodyFrameReader> {
public:
    BodyFrameReader() : Counted("IBodyFrameReader") {}

    HRESULT AcquireLatestFrame(IBodyFrame** bodyFrame) override {
        const std::string call = "IBodyFrameReader::AcquireLatestFrame";
        if (!bodyFrame) return noted(call, kFailed);
        *bodyFrame = nullptr;
        // Counts calls that end without a frame as well, which is what lets "frame 2" mean the
        // third call. A call with a null argument returns earlier and uses up no number.
        const uint64_t n = state().acquired++;
        const ScriptFrame* block = state().script.block(n);
        if (!block || block->failing.count("acquire")) return noted(call, kPending);
        *bodyFrame = new BodyFrame(n, *block);
        return noted(call, kOk);
    }
};

class BodyFrameSource final : public Counted<IBodyFrameSource> {
public:
    BodyFrameSource() : Counted("IBodyFrameSource") {}

    // On failure the caller's pointer is not written, unlike in AcquireLatestFrame and
    // GetDefaultKinectSensor, which set it to null first.
    HRESULT OpenReader(IBodyFrameReader** reader) override {
        if (!reader || failing("open_reader")) return noted("IBodyFrameSource::OpenReader", kFailed);
        *reader = new BodyFrameReader();
        return noted("IBodyFrameSource::OpenReader", kOk);
    }
};

class CoordinateMapper final : public Counted<ICoordinateMapper> {
public:
    CoordinateMapper() : Counted("ICoordinateMapper") {}
};

class KinectSensor final : public Counted<IKinectSensor> {
public:
    KinectSensor() : Counted("IKinectSensor") {}

    // Open and Close only record the call and its result; no other method here depends on the
    // sensor having been opened.
    HRESULT Open() override { return noted("IKinectSensor::Open", failing("open") ? kFailed : kOk); }
    HRESULT Close() override { return noted("IKinectSensor::Close", kOk); }
    HRESULT get_CoordinateMapper(ICoordinateMapper** coordinateMapper) override {
        if (!coordinateMapper || failing("coordinate_mapper"))
            return noted("IKinectSensor::get_CoordinateMapper", kFailed);
        *coordinateMapper = new CoordinateMapper();
        return noted("IKinectSensor::get_CoordinateMapper", kOk);
    }
    HRESULT get_BodyFrameSource(IBodyFrameSource** bodyFrameSource) override {
        if (!bodyFrameSource || failing("body_frame_source"))
            return noted("IKinectSensor::get_BodyFrameSource", kFailed);
        *bodyFrameSource = new BodyFrameSource();
        return noted("IKinectSensor::get_BodyFrameSource", kOk);
    }
};

}  // namespace

namespace vyr {
namespace kinect20_script {

void load(const std::string& text) {
    // Parsed before any state is touched, so a script that throws leaves the current script, frame
    // counter and record as they were.
    Script script = parse(text);
    // If this is the first call into the layer, the environment script is read here and then
    // replaced below, which gives the loaded text precedence.
    State& s = state();
    s.acquired = 0;
    s.log.keep();
    s.use(std::move(script));
}

std::vector<std::string> calls() { return state().log.calls(); }

std::map<std::string, int> live() { return state().live; }

}  // namespace kinect20_script
}  // namespace vyr

// Each successful call makes a new sensor object with its own reference, to be released
// separately. They all share one script and one frame counter. With no sensor the caller gets both
// a failure and a null pointer.
extern "C" HRESULT GetDefaultKinectSensor(IKinectSensor** defaultKinectSensor) {
    if (!defaultKinectSensor) return noted("GetDefaultKinectSensor", kFailed);
    *defaultKinectSensor = nullptr;
    if (!state().script.sensor) return noted("GetDefaultKinectSensor", kFailed);
    *defaultKinectSensor = new KinectSensor();
    return noted("GetDefaultKinectSensor", kOk);
}
