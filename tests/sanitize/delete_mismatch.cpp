// Sanitizer builds only: a sized delete with the wrong size in project code must still be
// reported and end the process, the delete filter notwithstanding. CTest expects a failure.
#include <new>

namespace {
struct Base {
    int a = 0;
};
struct Derived : Base {
    int more[10] = {};
};
} // namespace

int main(int argc, char**)
{
    Base* right = new Base;
    delete right; // the right size passes
    Base* b = new Derived;
    // Deleted as the smaller type, as a missing virtual destructor would.
    ::operator delete(static_cast<void*>(b), argc > 0 ? sizeof(Base) : sizeof(Derived));
    return 0;
}
