// The wlr title source against an in-process compositor that speaks just the toplevel protocol,
// so that the test decides every event: versions, state arrays, closed handles, finished.
#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <thread>

#include <wayland-server-core.h>

#include "kelvarin/core/fd.hpp"
#include "kelvarin/testing/support.hpp"
#include "wlr.hpp"

extern "C" {
// The protocol's interface tables are defined with C linkage; the server side here and the client
// under test describe the same messages through them.
extern const struct wl_interface zwlr_foreign_toplevel_manager_v1_interface;
extern const struct wl_interface zwlr_foreign_toplevel_handle_v1_interface;
}

namespace kelvarin::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Event opcodes of the protocol.
constexpr std::uint32_t kManagerToplevel = 0, kManagerFinished = 1;
// An opcode is the event's position in the protocol. Positions 2 and 3 are the output events,
// which this server doesn't send.
constexpr std::uint32_t kHandleTitle = 0, kHandleAppId = 1, kHandleState = 4, kHandleDone = 5,
                        kHandleClosed = 6;

// Belongs to the compositor's thread once that runs: tests reach it through run(), and the
// constructor and destructor touch it only before the thread starts or after it is joined. The
// resources belong to libwayland, and the *_gone callbacks drop the pointers here when one dies.
struct ServerState {
    wl_display* display = nullptr;
    wl_resource* manager = nullptr;
    std::uint32_t bound_version = 0;
    std::map<std::string, wl_resource*> handles;
    int handle_destroy_requests = 0;
};

void ignore(wl_client*, wl_resource*) {}
void ignore_object(wl_client*, wl_resource*, wl_resource*) {}
void ignore_rect(wl_client*, wl_resource*, wl_resource*, std::int32_t, std::int32_t, std::int32_t,
                 std::int32_t) {}
// Counts the request, then destroys the resource, which makes libwayland call handle_gone and so
// removes the map entry.
void handle_destroy(wl_client*, wl_resource* r) {
    static_cast<ServerState*>(wl_resource_get_user_data(r))->handle_destroy_requests++;
    wl_resource_destroy(r);
}
// The handle's requests, in protocol order.
struct HandleRequests {
    // libwayland picks the function pointer by the request's opcode. Moving a member would send a
    // request to the wrong handler, possibly one with other parameters.
    void (*set_maximized)(wl_client*, wl_resource*);
    void (*unset_maximized)(wl_client*, wl_resource*);
    void (*set_minimized)(wl_client*, wl_resource*);
    void (*unset_minimized)(wl_client*, wl_resource*);
    void (*activate)(wl_client*, wl_resource*, wl_resource*);
    void (*close)(wl_client*, wl_resource*);
    void (*set_rectangle)(wl_client*, wl_resource*, wl_resource*, std::int32_t, std::int32_t,
                          std::int32_t, std::int32_t);
    void (*destroy)(wl_client*, wl_resource*);
    void (*set_fullscreen)(wl_client*, wl_resource*, wl_resource*);
    void (*unset_fullscreen)(wl_client*, wl_resource*);
};
// Filled by position: the eighth entry is destroy, the only request that has an effect here.
constexpr HandleRequests kHandleRequests = {ignore,        ignore, ignore,      ignore,
                                            ignore_object, ignore, ignore_rect, handle_destroy,
                                            ignore_object, ignore};
struct ManagerRequests {
    void (*stop)(wl_client*, wl_resource*);
};
constexpr ManagerRequests kManagerRequests = {ignore};

// Runs on a destroy request and also when the client disconnects. The resource doesn't know its
// key, so the entry is found by pointer.
void handle_gone(wl_resource* r) {
    auto* s = static_cast<ServerState*>(wl_resource_get_user_data(r));
    std::erase_if(s->handles, [r](const auto& kv) { return kv.second == r; });
}
// A later bind may already have replaced the manager; the death of the older resource must not
// clear the newer one.
void manager_gone(wl_resource* r) {
    auto* s = static_cast<ServerState*>(wl_resource_get_user_data(r));
    if (s->manager == r) s->manager = nullptr;
}

// Called by libwayland when a client binds the global; version is the one the client asked for,
// not the one advertised. The latest bind becomes the target of later events.
void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto* s = static_cast<ServerState*>(data);
    wl_resource* r = wl_resource_create(client, &zwlr_foreign_toplevel_manager_v1_interface,
                                        static_cast<int>(version), id);
    wl_resource_set_implementation(r, &kManagerRequests, s, manager_gone);
    s->manager = r;
    s->bound_version = version;
}

// A compositor on its own thread; the test hands it closures to run there.
class FakeCompositor {
  public:
    // `manager_version` 0: no toplevel manager at all.
    explicit FakeCompositor(std::uint32_t manager_version)
        : manager_interface_(zwlr_foreign_toplevel_manager_v1_interface) {
        state_.display = wl_display_create();
        // Picks a free socket name in XDG_RUNTIME_DIR, so that variable must be set before
        // construction, as SetUp does.
        const char* name = wl_display_add_socket_auto(state_.display);
        socket_ = name != nullptr ? name : "";
        if (manager_version > 0) {
            // Advertised above what this client build knows, as a newer compositor would.
            manager_interface_.version = static_cast<int>(manager_version);
            // libwayland refuses a global whose version is above its interface's, which is why the
            // copy is raised first.
            wl_global_create(state_.display, &manager_interface_, static_cast<int>(manager_version),
                             &state_, bind_manager);
        }
        // The event loop sleeps in its own poll; this descriptor lets another thread wake it. It
        // is registered before the thread starts, so no task can be missed.
        wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        wake_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(state_.display), wake_.get(),
                                            WL_EVENT_READABLE, on_wake, this);
        thread_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(state_.display);
            while (!stop_.load()) {
                // The 50 ms limit bounds how long the destructor waits, since setting stop_
                // doesn't wake the loop.
                wl_event_loop_dispatch(loop, 50);
                wl_display_flush_clients(state_.display);
            }
        });
    }
    // The order matters. Once the thread is joined nothing else touches the display; the event
    // source goes before the loop it sits in, and the clients go while state_ is alive, because
    // their resources still call the *_gone callbacks.
    ~FakeCompositor() {
        stop_.store(true);
        thread_.join();
        wl_event_source_remove(wake_source_);
        wl_display_destroy_clients(state_.display);
        wl_display_destroy(state_.display);
    }
    const std::string& socket() const { return socket_; }

    // Runs `fn` on the compositor's thread and waits for it.
    template <class Fn>
    auto run(Fn fn) {
        using R = decltype(fn(state_));
        // std::function needs a copyable target and a packaged_task can only be moved, so the task
        // is held through a shared pointer.
        auto task = std::make_shared<std::packaged_task<R()>>([this, fn] { return fn(state_); });
        auto result = task->get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push([task] { (*task)(); });
        }
        const std::uint64_t one = 1;
        // Written after the push, so the woken thread finds the task in the queue. Writes add to
        // one counter, and several may be merged into one wake-up.
        EXPECT_EQ(::write(wake_.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        // Also rethrows in the test what fn threw, such as the out_of_range from handles.at() for
        // an unknown key.
        return result.get();
    }

    // Needs a client that has bound the manager, so connect the source first. The id 0 lets the
    // server allocate the new handle's id, and the handle takes over the manager's version.
    void toplevel(const std::string& key) {
        run([key](ServerState& s) {
            wl_resource* h = wl_resource_create(wl_resource_get_client(s.manager),
                                                &zwlr_foreign_toplevel_handle_v1_interface,
                                                wl_resource_get_version(s.manager), 0);
            wl_resource_set_implementation(h, &kHandleRequests, &s, handle_gone);
            s.handles[key] = h;
            wl_resource_post_event(s.manager, kManagerToplevel, h);
            return 0;
        });
    }
    // The app id event also carries a single string, so it goes through here with another opcode.
    // No done event follows.
    void title(const std::string& key, const std::string& text,
               std::uint32_t opcode = kHandleTitle) {
        run([=](ServerState& s) {
            wl_resource_post_event(s.handles.at(key), opcode, text.c_str());
            return 0;
        });
    }
    // Sends the whole state array, replacing the earlier one, followed by done.
    void states(const std::string& key, std::vector<std::uint32_t> values) {
        run([=](ServerState& s) {
            wl_array a;
            wl_array_init(&a);
            for (auto v : values)
                *static_cast<std::uint32_t*>(wl_array_add(&a, sizeof v)) = v;
            // Posting copies the array's contents into the message, so it can be released right
            // after.
            wl_resource_post_event(s.handles.at(key), kHandleState, &a);
            wl_resource_post_event(s.handles.at(key), kHandleDone);
            wl_array_release(&a);
            return 0;
        });
    }
    // Only announces the closing; the resource stays in the map until the client asks to destroy
    // it.
    void closed(const std::string& key) {
        run([=](ServerState& s) {
            wl_resource_post_event(s.handles.at(key), kHandleClosed);
            return 0;
        });
    }
    void finished() {
        run([](ServerState& s) {
            wl_resource_post_event(s.manager, kManagerFinished);
            return 0;
        });
    }

  private:
    static int on_wake(int fd, std::uint32_t, void* data) {
        auto* self = static_cast<FakeCompositor*>(data);
        // Reading resets the counter to zero; otherwise the descriptor would stay readable and the
        // loop would call this again without pause.
        std::uint64_t n = 0;
        (void)::read(fd, &n, sizeof n);
        // The queue is emptied under the lock but the tasks run outside it, in the order they were
        // pushed, so a slow task doesn't block a thread that is adding one.
        std::queue<std::function<void()>> todo;
        {
            std::lock_guard lock(self->mutex_);
            std::swap(todo, self->queue_);
        }
        for (; !todo.empty(); todo.pop())
            todo.front()();
        // run() may return just before this flush, as its result is ready when the task ends. The
        // events keep their order on the connection.
        wl_display_flush_clients(self->state_.display);
        return 0;
    }

    // A copy for each compositor, so the raised version doesn't alter the shared interface table.
    wl_interface manager_interface_;
    ServerState state_;
    std::string socket_;
    UniqueFd wake_;
    wl_event_source* wake_source_ = nullptr;
    std::mutex mutex_;
    std::queue<std::function<void()>> queue_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class capture_linux_wlr_protocol : public ::testing::Test {
  protected:
    void SetUp() override {
        // The directory is private (0700), as a session's runtime directory is.
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        unsetenv("WAYLAND_SOCKET");
    }
    // The socket name is known only after construction, so the variable is set here and must be in
    // place before the client connects.
    std::unique_ptr<FakeCompositor> compositor(std::uint32_t version) {
        auto c = std::make_unique<FakeCompositor>(version);
        setenv("WAYLAND_DISPLAY", c->socket().c_str(), 1);
        return c;
    }
    kelvarin::testing::TempDir tmp_{"kelvarin-wlr-proto"};
    fs::path dir_ = tmp_.path();
};

// Polls the compositor's state until `pred` holds: the client's requests arrive on their own time.
template <class Pred>
bool eventually(FakeCompositor& comp, Pred pred) {
    // The limit of 20 s is only reached on failure. The predicate runs on the compositor's thread,
    // so it can read the state without a lock.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (comp.run(pred)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A failing source gives a recorded failure and an empty list, so a check for emptiness can't pass
// unnoticed on an error.
std::vector<WindowInfo> listed(WlrTitles& src) {
    auto w = src.windows();
    EXPECT_TRUE(w) << w.error();
    return w ? *w : std::vector<WindowInfo>{};
}

WindowInfo wlr(std::string title, std::string app_id, bool active) {
    return {std::move(title), std::move(app_id), "wlr-foreign-toplevel", active, true};
}

TEST_F(capture_linux_wlr_protocol, BindsAtMostVersionThreeAndFollowsEvents) {
    // Declared before src, so src is destroyed first and disconnects while the server still runs.
    auto comp = compositor(5);
    EXPECT_TRUE(probe_wlr_toplevel());
    auto src = connect_wlr_titles();
    ASSERT_TRUE(src) << src.error();
    EXPECT_EQ(src->bound_version(), 3u);
    // Version 5 is offered and the client knows 3, so it must ask for 3; this checks the number
    // that reached the server.
    EXPECT_EQ(comp->run([](ServerState& s) { return s.bound_version; }), 3u);

    comp->toplevel("a");
    EXPECT_TRUE(listed(*src).empty());  // no title yet
    comp->title("a", "   ");
    EXPECT_TRUE(listed(*src).empty());  // blank
    // The byte \xff is not valid UTF-8; the source must replace it with U+FFFD, as the expected
    // title shows.
    comp->title("a", "Meet – abc-defg-hij \xff");
    comp->title("a", "Firefox", kHandleAppId);
    // Of the three arrays sent in this test, only this one contains 2, and only this one makes the
    // window active.
    comp->states("a", {1, 2});
    EXPECT_EQ(listed(*src), (std::vector{wlr("Meet – abc-defg-hij \uFFFD", "firefox", true)}));
    comp->states("a", {});
    EXPECT_EQ(listed(*src), (std::vector{wlr("Meet – abc-defg-hij \uFFFD", "firefox", false)}));
    comp->states("a", {3, 1});
    EXPECT_FALSE(listed(*src).at(0).active);
}

TEST_F(capture_linux_wlr_protocol, ClosedHandlesAreDestroyed) {
    auto comp = compositor(3);
    auto src = connect_wlr_titles();
    ASSERT_TRUE(src) << src.error();
    // The key doubles as the title. No done event is sent, yet both windows must be listed.
    for (const char* k : {"a", "b"}) {
        comp->toplevel(k);
        comp->title(k, k);
    }
    EXPECT_EQ(listed(*src).size(), 2u);
    EXPECT_EQ(src->handle_count(), 2u);
    comp->closed("a");
    EXPECT_EQ(listed(*src), (std::vector{wlr("b", "", false)}));
    EXPECT_EQ(src->handle_count(), 1u);
    // The client's destroy request arrives on its own time, so the server is polled. Handle b must
    // survive, which shows that only the closed one was given back.
    EXPECT_TRUE(eventually(*comp, [](ServerState& s) {
        return s.handle_destroy_requests == 1 && s.handles.count("a") == 0 &&
               s.handles.count("b") == 1;
    }));
}

TEST_F(capture_linux_wlr_protocol, FinishedEndsTheSourceForGood) {
    auto comp = compositor(3);
    auto src = connect_wlr_titles();
    ASSERT_TRUE(src) << src.error();
    comp->toplevel("a");
    comp->title("a", "Meet – abc-defg-hij");
    EXPECT_EQ(listed(*src).size(), 1u);
    comp->finished();
    // Asked twice because the end is permanent: the second call must report the same error, not an
    // empty list.
    for (int i = 0; i < 2; ++i) {
        auto w = src->windows();
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "kompozitor ukončil wlr-foreign-toplevel");
    }
    // The table is empty and the handles it held were given back.
    EXPECT_EQ(src->handle_count(), 0u);
    EXPECT_TRUE(eventually(*comp, [](ServerState& s) { return s.handle_destroy_requests == 1; }));
}

TEST_F(capture_linux_wlr_protocol, CompositorWithoutTheGlobal) {
    // The socket exists and accepts the client, so this reaches the missing global rather than a
    // failed connection.
    auto comp = compositor(0);
    EXPECT_FALSE(probe_wlr_toplevel());
    auto src = connect_wlr_titles();
    ASSERT_FALSE(src);
    EXPECT_EQ(
        src.error(),
        "kompozitor nenabízí wlr-foreign-toplevel-management (GNOME ani KDE ho neimplementují)");
}

}  // namespace
}  // namespace kelvarin::capture
