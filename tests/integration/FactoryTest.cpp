// The module's factory as a VST3 host sees it before it creates anything: loaded with
// dlopen and read through the VST3 interface headers that ship inside JUCE.

#include "TestSupport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/vsttypes.h>

#include <string>

namespace
{
using namespace quillory::test;

// Interface IDs, spelt out so that no SDK source has to be compiled into the tests.
const Steinberg::TUID factory2Iid = INLINE_UID (0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
// Spelt as four 32-bit words, which INLINE_UID lays out as the 16 bytes that queryInterface
// compares. Each ID must stay paired with its own interface type in the calls to query().
const Steinberg::TUID factory3Iid = INLINE_UID (0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);

/** The module, loaded the way the VST3 standard prescribes on Linux. */
class LoadedModule
{
public:
    // Goes through load, entry and factory in that order. A step that fails leaves its member at
    // the default, so the constructor never throws or asserts by itself and SetUp() can report
    // which step went wrong.
    LoadedModule()
    {
        // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
        // with a message and not a later call in the middle of a test. RTLD_LOCAL keeps its
        // symbols out of the lookup of libraries loaded afterwards.
        handle = dlopen (moduleLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
        {
            // Copied at once, because the text belongs to the dynamic loader and a later dl call
            // may overwrite it.
            error = dlerror();
            return;
        }

        // The entry function gets the dlopen handle. If the symbol is missing, entered stays
        // false, just as when the function itself returns false.
        if (auto* entry = reinterpret_cast<bool (*) (void*)> (dlsym (handle, "ModuleEntry")))
            entered = entry (handle);

        if (auto* getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*) ()> (dlsym (handle, "GetPluginFactory")))
            factory = getFactory();
    }

    // The factory goes back before ModuleExit is called, because its code and data live in the
    // module. ModuleExit is called only to match a ModuleEntry that succeeded.
    ~LoadedModule()
    {
        if (factory != nullptr)
            factory->release();

        if (entered)
            if (auto* exit = reinterpret_cast<bool (*)()> (dlsym (handle, "ModuleExit")))
                exit();
    }

    // Gives null if there is no factory or it does not know the interface. A pointer that is
    // returned carries a reference of its own, which the caller has to release. The cast from
    // void* is unchecked, so Interface must be the type that iid stands for.
    template <typename Interface>
    Interface* query (const Steinberg::TUID iid)
    {
        void* result = nullptr;
        return factory != nullptr && factory->queryInterface (iid, &result) == Steinberg::kResultOk
            ? static_cast<Interface*> (result)
            : nullptr;
    }

    void* handle = nullptr;
    // Filled only when dlopen fails; a missing entry point shows in entered or factory instead.
    std::string error;
    bool entered = false;
    Steinberg::IPluginFactory* factory = nullptr;
};

// The 16 bytes in memory order as 32 upper-case digits, the form in which expectedClasses spells
// its IDs.
std::string hexOf (const Steinberg::TUID cid)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;

    for (int i = 0; i < 16; ++i)
    {
        // A TUID holds plain chars, which may be signed: without the cast, 0xAB would be negative
        // and index before the digits. As an unsigned byte it gives 10 and 11, so "AB".
        const auto byte = (unsigned char) cid[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }

    return text;
}

// Copies up to the first zero unit, so the text must be terminated. The result compares by content
// with a u"" literal, where two raw pointers would compare by address.
std::u16string utf16 (const Steinberg::char16* text)
{
    return std::u16string (reinterpret_cast<const char16_t*> (text));
}

struct ExpectedClass
{
    const char* category;
    const char* cid;
};

// In the order of the factory's class indices, since the tests use the same i for both.
const ExpectedClass expectedClasses[] = {
    { "Audio Module Class", "ABCDEF019182FAEB516C727951795373" },
    { "Component Controller Class", "ABCDEF011234ABCD516C727951795373" },
};

/** Loaded and entered once for the whole program and never left, as a host keeps a
    module it uses: JUCE's factory is a static of the module, and entering the same loaded
    module a second time registers its classes again. */
LoadedModule& theModule()
{
    // Allocated and not deleted, so no destructor runs ModuleExit while the program's statics are
    // being torn down.
    static auto* module = new LoadedModule();
    return *module;
}

class FactoryTest : public ::testing::Test
{
protected:
    // A failed assertion here keeps the test body from running, so the tests can use
    // module.factory without checking it.
    void SetUp() override
    {
        ASSERT_NE (module.handle, nullptr) << module.error;
        ASSERT_TRUE (module.entered) << "ModuleEntry missing or failed";
        ASSERT_NE (module.factory, nullptr) << "GetPluginFactory missing or null";
    }

    LoadedModule& module = theModule();
};
} // namespace

TEST_F (FactoryTest, FactoryInfoNamesTheMaker)
{
    Steinberg::PFactoryInfo info;
    ASSERT_EQ (module.factory->getFactoryInfo (&info), Steinberg::kResultOk);

    EXPECT_STREQ (info.vendor, "Quillory");
    EXPECT_STREQ (info.url, "https://quillory.app");
    EXPECT_STREQ (info.email, "");
    EXPECT_EQ (info.flags, 16); // kUnicode
}

TEST_F (FactoryTest, TwoClassesWithTheirCategoriesAndIds)
{
    ASSERT_EQ (module.factory->countClasses(), 2);

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        Steinberg::PClassInfo info;
        ASSERT_EQ (module.factory->getClassInfo (i, &info), Steinberg::kResultOk);

        EXPECT_STREQ (info.category, expectedClasses[i].category);
        // hexOf returns a std::string, so this compares text; the char arrays around it need
        // EXPECT_STREQ for that.
        EXPECT_EQ (hexOf (info.cid), expectedClasses[i].cid);
        EXPECT_STREQ (info.name, "Quillory Voreziv");
        EXPECT_EQ (info.cardinality, Steinberg::PClassInfo::kManyInstances);
    }

    // Index 2 is the first past the end: the factory has to refuse it and not hand out a third
    // class.
    Steinberg::PClassInfo beyond;
    EXPECT_NE (module.factory->getClassInfo (2, &beyond), Steinberg::kResultOk);
}

TEST_F (FactoryTest, ClassInfo2CarriesVersionsAndSubCategories)
{
    auto* factory2 = module.query<Steinberg::IPluginFactory2> (factory2Iid);
    ASSERT_NE (factory2, nullptr);

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        Steinberg::PClassInfo2 info;
        ASSERT_EQ (factory2->getClassInfo2 (i, &info), Steinberg::kResultOk);

        EXPECT_EQ (hexOf (info.cid), expectedClasses[i].cid);
        EXPECT_STREQ (info.category, expectedClasses[i].category);
        EXPECT_STREQ (info.name, "Quillory Voreziv");
        EXPECT_STREQ (info.subCategories, "Fx|Tools");
        EXPECT_STREQ (info.vendor, "Quillory");
        EXPECT_STREQ (info.version, "0.1.1");
        EXPECT_STREQ (info.sdkVersion, "VST 3.7.2"); // the SDK inside JUCE 7.0.5
        // The line above pins the version itself; this one also ties it to the headers that the
        // test is compiled with.
        EXPECT_STREQ (info.sdkVersion, kVstVersionString);
        EXPECT_EQ (info.classFlags, 0u);
        EXPECT_EQ (info.cardinality, Steinberg::PClassInfo::kManyInstances);
    }

    // Gives back the reference that query() took; the module's own factory pointer keeps its
    // separate one.
    factory2->release();
}

TEST_F (FactoryTest, UnicodeClassInfoMatches)
{
    auto* factory3 = module.query<Steinberg::IPluginFactory3> (factory3Iid);
    ASSERT_NE (factory3, nullptr);

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (i);
        // In this structure the name, vendor and versions are UTF-16, while category and
        // subCategories stay 8-bit, hence the two kinds of comparison below.
        Steinberg::PClassInfoW info;
        ASSERT_EQ (factory3->getClassInfoUnicode (i, &info), Steinberg::kResultOk);

        EXPECT_EQ (hexOf (info.cid), expectedClasses[i].cid);
        EXPECT_STREQ (info.category, expectedClasses[i].category);
        EXPECT_EQ (utf16 (info.name), u"Quillory Voreziv");
        EXPECT_STREQ (info.subCategories, "Fx|Tools");
        EXPECT_EQ (utf16 (info.vendor), u"Quillory");
        EXPECT_EQ (utf16 (info.version), u"0.1.1");
        EXPECT_EQ (utf16 (info.sdkVersion), u"VST 3.7.2");
        EXPECT_EQ (info.classFlags, 0u);
        EXPECT_EQ (info.cardinality, Steinberg::PClassInfo::kManyInstances);
    }

    factory3->release();
}
