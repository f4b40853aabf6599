#pragma once
// The keyboard layouts a password is typed in: which one the user types with now, whether the
// pre-boot loader can reproduce it, and switching to another. The real source asks the
// keyboard-layout library and the X server's keyboard extension; tests put their own in.
#include <cstdint>
#include <optional>
#include <string>

namespace zxp::feapi::keys {

// A layout handle of the keyboard-layout library; null is no layout.
using LayoutHandle = void*;

class InputLayouts
{
public:
    virtual ~InputLayouts() = default;
    virtual void initialize() {}
    virtual void uninitialize() {}
    // The keyboard-layout library's calls.
    virtual bool isAvailable(LayoutHandle layout) = 0;
    virtual std::uint32_t klidOf(LayoutHandle layout) = 0;
    virtual LayoutHandle fromKlid(std::uint32_t klid) = 0;
    virtual std::uint32_t loaderDefaultKlid() = 0;
    virtual LayoutHandle usKeyboard() = 0;
    // The layout the user types with now.
    virtual LayoutHandle current() = 0;
    // Makes `layout` the one typed with; false when the session cannot type with it.
    virtual bool activate(LayoutHandle layout) = 0;
};

InputLayouts& inputLayouts();
// Replaces the source; null puts the real one back. Returns the one in use before.
InputLayouts* setInputLayouts(InputLayouts* layouts);

// The name of a layout for people (at most 63 characters): the machine's keyboard-layout entry
// ("Layout Display Name", else "Layout Text"), else the name the keyboard-layout tables know;
// nullopt when neither knows the identifier.
std::optional<std::u16string> keyboardLayoutDisplayName(std::uint32_t klid);

} // namespace zxp::feapi::keys
