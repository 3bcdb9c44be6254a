#include "owned.hpp"

#include <gtest/gtest.h>

namespace kelvarin::gtk {
namespace {

// A plain GObject whose end the test sees through a weak pointer.
struct Watched {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    gpointer alive = object;
    Watched() { g_object_add_weak_pointer(object, &alive); }
    ~Watched() {
        if (alive) g_object_remove_weak_pointer(G_OBJECT(alive), &alive);
    }
    unsigned refs() const { return G_OBJECT(alive)->ref_count; }
};

TEST(Owned, ReleasesItsReferenceOnceAndAMovedFromOneNothing) {
    Watched w;
    {
        Ref<GObject> first(w.object);
        Ref<GObject> second(std::move(first));
        EXPECT_FALSE(first);
        Ref<GObject> third;
        third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(third.get(), w.object);
        EXPECT_EQ(w.refs(), 1u);
        first = Ref<GObject>();  // assigning an empty one frees nothing either
        EXPECT_NE(w.alive, nullptr);
    }
    EXPECT_EQ(w.alive, nullptr);
}

TEST(Owned, AddRefKeepsTheOwnersReferenceAndResetLetsGoOfTheOldOne) {
    Watched w;
    {
        Ref<GObject> ours = add_ref(w.object);
        EXPECT_EQ(w.refs(), 2u);
        ours.reset();
        EXPECT_EQ(w.refs(), 1u);
        ours.reset(w.object);  // the owner's reference, handed over
        Watched other;
        ours = Ref<GObject>(other.object);
        EXPECT_EQ(w.alive, nullptr);
        EXPECT_NE(other.alive, nullptr);
        GObject* mine = ours.release();
        EXPECT_FALSE(ours);
        EXPECT_NE(other.alive, nullptr);
        g_object_unref(mine);
        EXPECT_EQ(other.alive, nullptr);
    }
}

TEST(Owned, ErrorComesThroughTheOutParameter) {
    char* contents = nullptr;
    Error error;
    EXPECT_FALSE(g_file_get_contents("/nonexistent/kelvarin", &contents, nullptr, error.out()));
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
    // A second call through out() gives the first error back before it takes the next.
    EXPECT_FALSE(g_file_get_contents("/nonexistent/other", &contents, nullptr, error.out()));
    EXPECT_NE(std::string(error->message).find("other"), std::string::npos);
}

}  // namespace
}  // namespace kelvarin::gtk
