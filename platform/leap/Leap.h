#pragma once

// Stand-in for the Leap Motion object interface: the classes and operations that
// leap_server uses, and nothing more, so that the real library can replace this one.
//
// Without a script the controller behaves like a machine with no controller connected:
// every frame has id 0 and no hands. A scripted controller comes from the file named by
// the environment variable VYR_LEAP_SCRIPT (read when a Controller is built), or from a
// test through leap_script.h, which takes precedence.
//
// Script format: one item per line; '#' starts a comment; blank lines are skipped.
// Positions and widths are in millimetres, a basis is nine numbers: its x, y and z
// basis vectors in turn.
//
//   frame <id>                       a new frame (id: 64-bit integer)
//   hand <id> left|right [field value...]
//       fields: confidence c, basis (9), palm x y z, wrist x y z, palm_width w,
//               arm_basis (9), elbow x y z, arm_width w
//   finger <type> [field value...]   a finger (type 0 to 4) of the last hand, with four bones;
//       fields: as for a bone; they apply to all four bones
//   bone <type> [field value...]     changes bone <type> (0 to 3) of the last finger;
//       fields: basis (9), next_joint x y z, width w, length l
//
// Defaults: confidence 1, positions and widths 0, and every basis the identity for a right
// hand and the identity with its x basis vector negated (left-handed) for a left hand.
// Each call of Controller::frame(0) serves the next frame of the script, starting over
// after the last. A script that cannot be read or parsed is reported on standard error,
// with its line number, and the controller behaves as if there was none.

#include <cstdint>
#include <memory>

namespace Leap {

struct Vector {
    Vector() = default;
    Vector(float x, float y, float z) : x(x), y(y), z(z) {}
    float x = 0;
    float y = 0;
    float z = 0;
};

struct Matrix {
    Matrix() = default;
    Matrix(const Vector& xBasis, const Vector& yBasis, const Vector& zBasis, const Vector& origin = Vector())
        : xBasis(xBasis), yBasis(yBasis), zBasis(zBasis), origin(origin) {}
    Vector xBasis{1, 0, 0};
    Vector yBasis{0, 1, 0};
    Vector zBasis{0, 0, 1};
    Vector origin;
};

// Base of every SDK object: a handle to data that the library owns.
class Interface {
public:
    virtual ~Interface();
    Interface(const Interface&) = default;
    Interface& operator=(const Interface&) = default;

protected:
    Interface() = default;
    explicit Interface(std::shared_ptr<const void> data) : data_(std::move(data)) {}
    std::shared_ptr<const void> data_;
};

class Bone : public Interface {
public:
    enum Type { TYPE_METACARPAL = 0, TYPE_PROXIMAL = 1, TYPE_INTERMEDIATE = 2, TYPE_DISTAL = 3 };

    // An invalid bone: zero vectors, identity basis.
    Bone();
    explicit Bone(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    Matrix basis() const;
    Vector nextJoint() const;
    float width() const;
    float length() const;
};

class Finger : public Interface {
public:
    enum Type { TYPE_THUMB = 0, TYPE_INDEX = 1, TYPE_MIDDLE = 2, TYPE_RING = 3, TYPE_PINKY = 4 };

    explicit Finger(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    Type type() const;
    Bone bone(Bone::Type boneIx) const;
};

// Iterator of a list: its position, from begin() to end().
template <typename List, typename Item>
class ConstListIterator {
public:
    ConstListIterator(const List& list, int index) : list_(&list), index_(index) {}
    Item operator*() const { return (*list_)[index_]; }
    ConstListIterator& operator++() {
        ++index_;
        return *this;
    }
    bool operator==(const ConstListIterator& other) const { return index_ == other.index_; }
    bool operator!=(const ConstListIterator& other) const { return !(*this == other); }

private:
    const List* list_;
    int index_;
};

class FingerList : public Interface {
public:
    typedef ConstListIterator<FingerList, Finger> const_iterator;

    explicit FingerList(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const;
    Finger operator[](int index) const;
};

class Arm : public Interface {
public:
    explicit Arm(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    Matrix basis() const;
    Vector elbowPosition() const;
    float width() const;
};

class Hand : public Interface {
public:
    explicit Hand(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    int32_t id() const;
    bool isLeft() const;
    float confidence() const;
    Matrix basis() const;
    Vector palmPosition() const;
    Vector wristPosition() const;
    float palmWidth() const;
    Arm arm() const;
    FingerList fingers() const;
};

class HandList : public Interface {
public:
    typedef ConstListIterator<HandList, Hand> const_iterator;

    explicit HandList(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    const_iterator begin() const { return const_iterator(*this, 0); }
    const_iterator end() const;
    Hand operator[](int index) const;
};

class Frame : public Interface {
public:
    explicit Frame(std::shared_ptr<const void> data) : Interface(std::move(data)) {}

    int64_t id() const;
    HandList hands() const;
};

class Controller : public Interface {
public:
    enum PolicyFlag { POLICY_DEFAULT = 0, POLICY_BACKGROUND_FRAMES = 1, POLICY_OPTIMIZE_HMD = 4 };

    Controller();
    ~Controller() override;

    void setPolicy(PolicyFlag policy) const;
    void clearPolicy(PolicyFlag policy) const;
    // The newest frame for history 0; this layer keeps no older frames, so any other
    // history gives a frame without hands.
    Frame frame(int history = 0) const;
};

}  // namespace Leap
