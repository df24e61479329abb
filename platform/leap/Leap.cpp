/*
 * Turns a text script of hands into the data behind the Leap controller classes and serves it
 * frame by frame. The text goes through a line parser into plain frames, which are then held as
 * shared constant objects. A controller takes its list of frames once, when it is built: the one
 * installed in-process if there is one, otherwise the one from the environment. The classes handed
 * to callers hold only a pointer into such a frame, so copying them is cheap and they keep that
 * frame alive. The installed frames and the log of policy calls are global state behind one mutex.
 */
#include "Leap.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "leap_script.h"
#include "script_file.h"

namespace vyr {
namespace leap_script {

namespace {

using FramePtr = std::shared_ptr<const Frame>;

struct Registry {
    std::mutex mutex;
    // No value and an empty list differ: without a value currentScript() turns to the environment,
    // while an empty list is a script in its own right and yields frames without hands.
    std::optional<std::vector<FramePtr>> frames;  // set by use()
    std::vector<std::string> policyCalls;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Copies each frame once into its own shared object. Handles point into these copies, so the
// caller may change or destroy its vector afterwards.
std::vector<FramePtr> share(const std::vector<Frame>& frames) {
    std::vector<FramePtr> out;
    for (const Frame& f : frames) out.push_back(std::make_shared<const Frame>(f));
    return out;
}

// The frames of VYR_LEAP_SCRIPT, none when it is unset, unreadable or wrong.
std::vector<FramePtr> fromEnvironment() {
    std::vector<FramePtr> frames;
    // parse() throws before the assignment happens, so a script with an error in a late line
    // leaves the list empty rather than half filled.
    script_file::loadFromEnvironment("VYR_LEAP_SCRIPT",
                                     [&frames](const std::string& text) { frames = share(parse(text)); });
    return frames;
}

// Works line by line: run() splits a line into tokens_, item() consumes them through next_, and
// fail() leaves by exception with the current line number. It keeps a reference to the text, which
// must outlive it, and run() moves the result out, so one parser serves one text.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    std::vector<Frame> run() {
        std::istringstream lines(text_);
        std::string line;
        while (std::getline(lines, line)) {
            // Counted before comments and blank lines are dropped, so the numbers in error
            // messages match the script as written.
            ++lineNo_;
            const size_t hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            std::istringstream words(line);
            tokens_.clear();
            next_ = 0;
            for (std::string w; words >> w;) tokens_.push_back(w);
            if (!tokens_.empty()) item();
        }
        return std::move(frames_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("line " + std::to_string(lineNo_) + ": " + what);
    }

    bool more() const { return next_ < tokens_.size(); }

    // The reference points into tokens_, which stays unchanged until the next line is read. `what`
    // is used only for the message when the line ends too early.
    const std::string& word(const char* what) {
        if (!more()) fail(std::string("missing ") + what);
        return tokens_[next_++];
    }

    float number(const char* what) {
        const std::string& w = word(what);
        char* end = nullptr;
        errno = 0;
        const float v = std::strtof(w.c_str(), &end);
        // The whole word has to be consumed and in range: "1.5x" stops at the x and "1e50"
        // overflows a float, so both are refused.
        if (end == w.c_str() || *end != '\0' || errno == ERANGE) fail(std::string("bad ") + what + " '" + w + "'");
        return v;
    }

    int64_t integer(const char* what, int64_t low, int64_t high) {
        const std::string& w = word(what);
        char* end = nullptr;
        errno = 0;
        const long long v = std::strtoll(w.c_str(), &end, 10);
        // Base 10 means "010" reads as ten, and "0x10" is refused because conversion stops at the
        // x. ERANGE needs its own test: an overflowing value is clamped to a limit that the low
        // and high checks may accept.
        if (end == w.c_str() || *end != '\0' || errno == ERANGE || v < low || v > high)
            fail(std::string("bad ") + what + " '" + w + "'");
        return v;
    }

    Leap::Vector vector(const char* what) {
        // x and y are read in their own statement because the evaluation order of function
        // arguments is unspecified; three calls inside the constructor call could swap the
        // components.
        const float x = number(what), y = number(what);
        return Leap::Vector(x, y, number(what));
    }

    Leap::Matrix basis() {
        // Reads nine numbers, with the first two vectors taken beforehand for the same reason of
        // evaluation order as in vector().
        const Leap::Vector x = vector("basis"), y = vector("basis");
        return Leap::Matrix(x, y, vector("basis"));
    }

    // Reads "field value..." pairs of a bone; false when the field is not a bone's.
    bool boneField(const std::string& field, Bone& bone) {
        if (field == "basis") bone.basis = basis();
        else if (field == "next_joint") bone.nextJoint = vector("next_joint");
        else if (field == "width") bone.width = number("width");
        else if (field == "length") bone.length = number("length");
        else return false;
        return true;
    }

    // Consumes the values that belong to the field. When it returns false it has consumed nothing,
    // and the caller reports the field as unknown.
    bool handField(const std::string& field, Hand& hand) {
        if (field == "confidence") hand.confidence = number("confidence");
        else if (field == "basis") hand.basis = basis();
        else if (field == "palm") hand.palm = vector("palm");
        else if (field == "wrist") hand.wrist = vector("wrist");
        else if (field == "palm_width") hand.palmWidth = number("palm_width");
        else if (field == "arm_basis") hand.armBasis = basis();
        else if (field == "elbow") hand.elbow = vector("elbow");
        else if (field == "arm_width") hand.armWidth = number("arm_width");
        else return false;
        return true;
    }

    // Handles one non-empty line. Nesting comes from order alone: a hand joins the last frame, a
    // finger the last hand of that frame, and a bone the last finger of that hand. After a new
    // frame line, a finger therefore needs a new hand line first.
    void item() {
        const std::string kind = word("item");
        if (kind == "frame") {
            Frame f;
            f.id = integer("frame id", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
            frames_.push_back(f);
        } else if (kind == "hand") {
            if (frames_.empty()) fail("hand before any frame");
            Hand h;
            h.id = static_cast<int32_t>(integer("hand id", std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max()));
            const std::string side = word("left or right");
            if (side != "left" && side != "right") fail("bad side '" + side + "'");
            h.left = side == "left";
            // Set before the fields are read, so that an explicit basis or arm_basis replaces the
            // default for this side.
            h.basis = h.armBasis = defaultBasis(h.left);
            while (more()) {
                const std::string field = word("field");
                if (!handField(field, h)) fail("unknown hand field '" + field + "'");
            }
            frames_.back().hands.push_back(h);
        } else if (kind == "finger") {
            if (frames_.empty() || frames_.back().hands.empty()) fail("finger before any hand");
            Hand& h = frames_.back().hands.back();
            Finger f;
            f.type = static_cast<int32_t>(integer("finger type", 0, 4));
            for (Bone& b : f.bones) b.basis = defaultBasis(h.left);
            while (more()) {
                const std::string field = word("field");
                Bone& first = f.bones[0];
                if (!boneField(field, first)) fail("unknown finger field '" + field + "'");
                // Fields are parsed into bone 0 and copied to the others after each one. "finger 1
                // width 18 length 40" thus gives four bones of width 18 and length 40, and a
                // following "bone 3 width 12" changes only the last of them.
                for (Bone& b : f.bones) b = first;
            }
            h.fingers.push_back(f);
        } else if (kind == "bone") {
            if (frames_.empty() || frames_.back().hands.empty() || frames_.back().hands.back().fingers.empty())
                fail("bone before any finger");
            // The range 0 to 3 keeps the index within the array. The bone is edited in place, so
            // fields not named on this line keep what the finger line gave them.
            Bone& b = frames_.back().hands.back().fingers.back().bones[integer("bone type", 0, 3)];
            while (more()) {
                const std::string field = word("field");
                if (!boneField(field, b)) fail("unknown bone field '" + field + "'");
            }
        } else {
            fail("unknown item '" + kind + "'");
        }
    }

    const std::string& text_;
    std::vector<Frame> frames_;
    std::vector<std::string> tokens_;
    size_t next_ = 0;
    int lineNo_ = 0;
};

}  // namespace

Leap::Matrix defaultBasis(bool left) {
    // A default Matrix is already the identity, so only the left hand needs a change.
    Leap::Matrix m;
    if (left) m.xBasis = Leap::Vector(-1, 0, 0);
    return m;
}

std::vector<Frame> parse(const std::string& text) { return Parser(text).run(); }

void use(const std::vector<Frame>& frames) {
    // The frames are copied before the lock is taken, which keeps the locked section down to the
    // swap.
    std::vector<FramePtr> shared = share(frames);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.frames = std::move(shared);
    r.policyCalls.clear();
}

void reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.frames.reset();
    r.policyCalls.clear();
}

std::vector<std::string> policyCalls() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.policyCalls;
}

namespace {

void recordPolicy(const char* what, int flag) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.policyCalls.push_back(std::string(what) + " " + std::to_string(flag));
}

// The script of a new controller.
std::vector<FramePtr> currentScript() {
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Copies the list of pointers, not the frames. The inner block releases the mutex before
        // the environment's script is read and parsed.
        if (r.frames) return *r.frames;
    }
    return fromEnvironment();
}

}  // namespace

}  // namespace leap_script
}  // namespace vyr

namespace Leap {

namespace script = vyr::leap_script;

namespace {

// The state behind a Controller. Copies of a controller share it, and so share the position in the
// script.
struct ControllerState {
    std::vector<script::FramePtr> frames;
    // Mutable because the handle's data is reached through a pointer to const, yet frame() has to
    // advance it.
    mutable size_t next = 0;
};

// An unchecked cast: T must be the exact type the handle was made from. Null data gives a null
// pointer.
template <typename T>
const T* as(const std::shared_ptr<const void>& data) {
    return static_cast<const T*>(data.get());
}

// A handle to `item`, which lives inside the data that `owner` keeps alive.
template <typename T>
std::shared_ptr<const void> inside(const std::shared_ptr<const void>& owner, const T& item) {
    // The aliasing constructor shares ownership with `owner` but points at `item`, so a lone Bone
    // handle keeps its whole frame alive.
    return std::shared_ptr<const void>(owner, &item);
}

const script::FramePtr& emptyFrame() {
    static const script::FramePtr frame = std::make_shared<const script::Frame>();
    return frame;
}

}  // namespace

Interface::~Interface() {}

Bone::Bone() {}

Matrix Bone::basis() const { return data_ ? as<script::Bone>(data_)->basis : Matrix(); }
Vector Bone::nextJoint() const { return data_ ? as<script::Bone>(data_)->nextJoint : Vector(); }
float Bone::width() const { return data_ ? as<script::Bone>(data_)->width : 0; }
float Bone::length() const { return data_ ? as<script::Bone>(data_)->length : 0; }

Finger::Type Finger::type() const { return static_cast<Type>(data_ ? as<script::Finger>(data_)->type : 0); }

Bone Finger::bone(Bone::Type boneIx) const {
    const int i = static_cast<int>(boneIx);
    // A handle without data answers with defaults, so callers can chain calls without checking
    // each step.
    if (!data_ || i < 0 || i > 3) return Bone();
    return Bone(inside(data_, as<script::Finger>(data_)->bones[i]));
}

FingerList::const_iterator FingerList::end() const {
    // Without data the end is 0, the same as begin(), so a loop over the list does not run.
    return const_iterator(*this, data_ ? static_cast<int>(as<script::Hand>(data_)->fingers.size()) : 0);
}

Finger FingerList::operator[](int index) const {
    const script::Hand* hand = as<script::Hand>(data_);
    if (!hand || index < 0 || static_cast<size_t>(index) >= hand->fingers.size()) return Finger(nullptr);
    return Finger(inside(data_, hand->fingers[index]));
}

Matrix Arm::basis() const { return data_ ? as<script::Hand>(data_)->armBasis : Matrix(); }
Vector Arm::elbowPosition() const { return data_ ? as<script::Hand>(data_)->elbow : Vector(); }
float Arm::width() const { return data_ ? as<script::Hand>(data_)->armWidth : 0; }

// -1 stands for a handle without data, since 0 is the default id of a scripted hand.
int32_t Hand::id() const { return data_ ? as<script::Hand>(data_)->id : -1; }
bool Hand::isLeft() const { return data_ && as<script::Hand>(data_)->left; }
float Hand::confidence() const { return data_ ? as<script::Hand>(data_)->confidence : 0; }
Matrix Hand::basis() const { return data_ ? as<script::Hand>(data_)->basis : Matrix(); }
Vector Hand::palmPosition() const { return data_ ? as<script::Hand>(data_)->palm : Vector(); }
Vector Hand::wristPosition() const { return data_ ? as<script::Hand>(data_)->wrist : Vector(); }
float Hand::palmWidth() const { return data_ ? as<script::Hand>(data_)->palmWidth : 0; }
// The arm has no record of its own: it shares the hand's data, which is why the Arm methods cast
// to script::Hand. The finger list does the same.
Arm Hand::arm() const { return Arm(data_); }
FingerList Hand::fingers() const { return FingerList(data_); }

HandList::const_iterator HandList::end() const {
    return const_iterator(*this, data_ ? static_cast<int>(as<script::Frame>(data_)->hands.size()) : 0);
}

Hand HandList::operator[](int index) const {
    const script::Frame* frame = as<script::Frame>(data_);
    if (!frame || index < 0 || static_cast<size_t>(index) >= frame->hands.size()) return Hand(nullptr);
    return Hand(inside(data_, frame->hands[index]));
}

int64_t Frame::id() const { return data_ ? as<script::Frame>(data_)->id : 0; }
HandList Frame::hands() const { return HandList(data_); }

Controller::Controller() {
    auto state = std::make_shared<ControllerState>();
    // Taken once here, so a later use() or reset() leaves this controller's frames as they are.
    state->frames = script::currentScript();
    data_ = std::move(state);
}

Controller::~Controller() {}

// The flag is logged as its number, so POLICY_OPTIMIZE_HMD is recorded as "set 4". The log is
// common to all controllers.
void Controller::setPolicy(PolicyFlag policy) const { script::recordPolicy("set", policy); }
void Controller::clearPolicy(PolicyFlag policy) const { script::recordPolicy("clear", policy); }

Frame Controller::frame(int history) const {
    const ControllerState* state = as<ControllerState>(data_);
    // Returns before the position moves, so asking for history does not use up a frame. The empty
    // check also keeps the modulo below from dividing by zero.
    if (history != 0 || state->frames.empty()) return Frame(emptyFrame());
    const script::FramePtr& f = state->frames[state->next];
    // With three frames the position runs 0, 1, 2 and then (2 + 1) % 3 = 0 again.
    state->next = (state->next + 1) % state->frames.size();
    return Frame(f);
}

}  // namespace Leap
