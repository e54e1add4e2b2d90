/*
 * Captures a monitor or a window by having the X server copy its pixels into shared memory. The
 * backend checks a target and opens a session on a separate connection, whose worker waits for
 * damage, grabs into a free pool buffer and queues a frame. The consumer takes the frame, and
 * closing it frees the buffer and wakes the worker. The pool's mutex guards this exchange, and a
 * generation number keeps old frames from touching new buffers. Nothing is grabbed until
 * recreate() has made buffers, and delivery must be stopped before close(), which frees what the
 * worker uses.
 */
#include "media/linux/x11_capture.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "media/blackout.hpp"
#include "media/capture_clock.hpp"
#include "media/excluded_windows.hpp"
#include "rt/ring_queue.hpp"
#include "sys/thread.hpp"

namespace qm::media {

namespace x11 {

// One xcb connection with the extensions the capture uses. xcb is thread-safe: the worker, the drain and
// the frames' release may use one connection at once.
struct Connection {
    xcb_connection_t* c{nullptr};
    xcb_window_t root{0};
    // The server assigns extension event numbers at run time, so the base is kept here and
    // handle_event() adds the event's own offset to it.
    std::uint8_t damage_event{0};
    std::uint8_t randr_event{0};

    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    bool broken() const { return xcb_connection_has_error(c) != 0; }
};

template <class Reply>
struct Freed {
    // xcb replies come from malloc, so they need free and not unique_ptr's default delete.
    void operator()(Reply* reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, Freed<Reply>>;

// An unreachable server, an absent extension and a too old RandR all end in the same not-supported
// error. On each early return the shared_ptr closes the connection.
std::expected<std::shared_ptr<Connection>, MediaError> connect(const std::string& display) {
    const auto unsupported = MediaError::not_supported("Windows.Graphics.Capture");
    auto out = std::make_shared<Connection>();
    int screen_number = 0;
    out->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
    if (!out->c || out->broken()) return std::unexpected(unsupported);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(out->c));
    // Steps to the screen that the display name selects: for ":0.1" the number is 1, which is one
    // step. Running out of screens leaves rem at 0.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(unsupported);
    out->root = it.data->root;

    // The data belongs to xcb and must not be freed. It is cached per connection, so asking again
    // below for the event bases costs no further round trip.
    for (auto* ext : {&xcb_shm_id, &xcb_composite_id, &xcb_damage_id, &xcb_xfixes_id, &xcb_randr_id}) {
        const auto* data = xcb_get_extension_data(out->c, ext);
        if (!data || !data->present) return std::unexpected(unsupported);
    }
    out->damage_event = xcb_get_extension_data(out->c, &xcb_damage_id)->first_event;
    out->randr_event = xcb_get_extension_data(out->c, &xcb_randr_id)->first_event;
    // Extensions are usable on a connection only after their version was asked for.
    auto shm = xcb_shm_query_version(out->c);
    // All five requests go out before the first reply is read, so they cost about one round trip
    // together instead of five.
    auto composite = xcb_composite_query_version(out->c, 0, 4);
    auto damage = xcb_damage_query_version(out->c, 1, 1);
    auto xfixes = xcb_xfixes_query_version(out->c, 4, 0);
    auto randr = xcb_randr_query_version(out->c, 1, 5);
    ReplyPtr<xcb_shm_query_version_reply_t> shm_reply(xcb_shm_query_version_reply(out->c, shm, nullptr));
    ReplyPtr<xcb_composite_query_version_reply_t> composite_reply(
        xcb_composite_query_version_reply(out->c, composite, nullptr));
    ReplyPtr<xcb_damage_query_version_reply_t> damage_reply(xcb_damage_query_version_reply(out->c, damage, nullptr));
    ReplyPtr<xcb_xfixes_query_version_reply_t> xfixes_reply(xcb_xfixes_query_version_reply(out->c, xfixes, nullptr));
    ReplyPtr<xcb_randr_query_version_reply_t> randr_reply(xcb_randr_query_version_reply(out->c, randr, nullptr));
    // GetMonitors, which list_monitors() needs, came with RandR 1.5, so a server that answers 1.4
    // is refused.
    if (!shm_reply || !composite_reply || !damage_reply || !xfixes_reply || !randr_reply ||
        (randr_reply->major_version == 1 && randr_reply->minor_version < 5)) {
        return std::unexpected(unsupported);
    }
    return out;
}

// A monitor's area in root window coordinates.
struct MonitorRect {
    std::int32_t x{0}, y{0};
    std::uint32_t width{0}, height{0};
};

// Pairs each active monitor's name atom, used as its handle, with its area, in the server's order.
// A failed request gives an empty list, which callers cannot tell from having no monitors.
std::vector<std::pair<std::uint64_t, MonitorRect>> list_monitors(Connection& conn) {
    std::vector<std::pair<std::uint64_t, MonitorRect>> out;
    ReplyPtr<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(conn.c, xcb_randr_get_monitors(conn.c, conn.root, 1), nullptr));
    if (!reply) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        out.emplace_back(it.data->name, MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height});
    }
    return out;
}

std::optional<MonitorRect> find_monitor(Connection& conn, std::uint64_t name) {
    for (const auto& [atom, rect] : list_monitors(conn)) {
        if (atom == name) return rect;
    }
    return std::nullopt;
}

// The 1 asks only for an atom that exists already. An unknown name gives NONE, which
// cardinal_property() turns into no value without asking the server.
xcb_atom_t intern(Connection& conn, const char* name) {
    ReplyPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        conn.c, xcb_intern_atom(conn.c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Reads one 32-bit item. A property that is not set, has another type or holds narrower items
// yields no value instead of a misread one.
std::optional<std::uint32_t> cardinal_property(Connection& conn, xcb_window_t window, xcb_atom_t property,
                                               xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    ReplyPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(conn.c, xcb_get_property(conn.c, 0, window, property, type, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// Whether a drawable's pixels are 24 or 32 bits deep, which grabs as 4-byte BGRA; other depths would be
// read as something else.
bool true_colour(Connection& conn, xcb_drawable_t drawable) {
    ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, drawable), nullptr));
    // Without a reply the answer is true: the depth is then no ground for refusal, and for a
    // window the checked request in watch() finds out whether it still exists.
    return !geometry || geometry->depth == 24 || geometry->depth == 32;
}

// A shared-memory segment attached to the server, detached and removed when the last image on it goes.
struct Segment {
    // Keeps the connection open for as long as the segment is attached to the server through it.
    std::shared_ptr<Connection> conn;
    xcb_shm_seg_t seg{0};
    std::uint8_t* address{nullptr};
    std::size_t bytes{0};
    ~Segment() {
        if (seg) {
            // The flush sends the detach now. It could otherwise sit in xcb's buffer, and the
            // server would keep the memory until some later request.
            xcb_shm_detach(conn->c, seg);
            xcb_flush(conn->c);
        }
        if (address) ::shmdt(address);
    }
};

std::expected<std::shared_ptr<Segment>, std::uint32_t> make_segment(const std::shared_ptr<Connection>& conn,
                                                                    std::size_t bytes) {
    // Made before the system calls, so that its destructor undoes whatever has been done when a
    // later step fails.
    auto segment = std::make_shared<Segment>();
    segment->conn = conn;
    segment->bytes = bytes;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return std::unexpected(hresult::from_os_error(errno));
    void* address = ::shmat(id, nullptr, 0);
    // shmat reports failure as the address -1, not as null.
    if (address == reinterpret_cast<void*>(-1)) {
        // Saved first, because the shmctl call may overwrite errno.
        const int error = errno;
        ::shmctl(id, IPC_RMID, nullptr);
        return std::unexpected(hresult::from_os_error(error));
    }
    segment->address = static_cast<std::uint8_t*>(address);
    segment->seg = xcb_generate_id(conn->c);
    // The checked form waits for the server's answer, so the server is attached before the segment
    // is marked for removal below.
    auto* error = xcb_request_check(conn->c, xcb_shm_attach_checked(conn->c, segment->seg, static_cast<std::uint32_t>(id), 0));
    // Marked for removal now: it goes once both we and the server have detached.
    ::shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        // Keeps the destructor from detaching a segment the server never attached. Our own mapping
        // is still undone.
        segment->seg = 0;
        return std::unexpected(hresult::kFail);
    }
    return segment;
}

// The pool: two buffers of the pool size, the frames grabbed into them and not yet taken, and which
// buffers are held by frames. Shared by the source, its worker and every frame out.
struct Pool {
    struct Buffer {
        std::shared_ptr<Segment> segment;
        // The picture over the segment at the size last grabbed into it, handed out again by every grab of
        // that size: grabs allocate no image.
        ImageRef picture;
        // True from the moment the grab queues the frame until that frame is closed, so a frame
        // nobody has taken yet blocks its buffer as well.
        bool held{false};
    };
    std::mutex mutex;
    std::vector<Buffer> buffers;
    ImageSize size{};
    // Goes up when recreate() or close() replaces the buffers. Frames and grabs remember the
    // number they started with and leave the buffers alone when it no longer matches.
    std::uint64_t generation{0};
    rt::RingQueue<FramePtr> queue{2};
    // Becomes -1 when the source ends, after which wake() does nothing.
    int wake_fd{-1};

    // The source's calls, and frames' under `mutex` (the source closes the descriptor under it).
    void wake() const {
        if (wake_fd < 0) return;
        // An eventfd adds up what is written, so several wakes before the worker runs turn into a
        // single one.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
};

// Frames are made at every grab and freed when the pipeline closes them; their memory is kept on a free list
// for the next grab's frame, so a capture in use allocates none (only a few are ever alive at once).
class FrameBlocks {
  public:
    // A freed block's first bytes hold the pointer to the next free block. The size is not looked
    // at on reuse, so the list must serve one type only, which holds because Frame is final.
    static void* take(std::size_t size) {
        {
            std::lock_guard lock(mutex());
            if (void* block = std::exchange(head(), nullptr)) {
                head() = *static_cast<void**>(block);
                return block;
            }
        }
        return ::operator new(size);
    }
    // Blocks are not handed back to the heap, so the list settles at the largest number of frames
    // that were alive together.
    static void give(void* block) noexcept {
        std::lock_guard lock(mutex());
        *static_cast<void**>(block) = head();
        head() = block;
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static void*& head() {
        static void* first = nullptr;
        return first;
    }
};

// A queued or taken picture that holds its pool buffer until it is closed. It shares the pool, so
// it may outlive the source.
class Frame final : public CaptureFrame {
  public:
    static void* operator new(std::size_t size) { return FrameBlocks::take(size); }
    static void operator delete(void* block) noexcept { FrameBlocks::give(block); }

    Frame(std::shared_ptr<Pool> pool, std::size_t index, std::uint64_t generation, ImageRef image, SourceSize content,
          std::int64_t stamp)
        : pool_(std::move(pool)), index_(index), generation_(generation), image_(std::move(image)),
          content_(content), stamp_(stamp) {}
    ~Frame() override { close(); }

    std::expected<SourceSize, MediaError> content_size() override { return content_; }
    std::expected<ImageRef, MediaError> surface() override {
        // The pixels hold still only until close(): afterwards the next grab may write into the
        // same segment, even while someone still keeps the image.
        if (closed_) return std::unexpected(MediaError::hresult("Surface", hresult::kFail));
        return image_;
    }
    std::expected<std::int64_t, MediaError> system_relative_time() override { return stamp_; }
    // May be called more than once, and the destructor calls it too. Only the first call has an
    // effect.
    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        // Dropped before the lock is taken, so if this was the last reference the segment is torn
        // down, with its X requests, outside the mutex.
        image_.reset();
        std::lock_guard lock(pool_->mutex);
        // A frame of generation 3 closed after recreate() moved on to 4 must not release the new
        // buffer at the same index, which another frame may hold.
        if (pool_->generation == generation_ && index_ < pool_->buffers.size()) {
            pool_->buffers[index_].held = false;
        }
        // The worker may be asleep for want of a free buffer, and this lets it grab again without
        // waiting out its poll.
        pool_->wake();
    }

  private:
    std::shared_ptr<Pool> pool_;
    std::size_t index_;
    std::uint64_t generation_;
    ImageRef image_;
    SourceSize content_;
    std::int64_t stamp_;
    bool closed_{false};
};

// Draws the cursor image (premultiplied ARGB) over a BGRA picture whose top-left is at (origin_x, origin_y)
// in root coordinates.
void draw_cursor(Connection& conn, std::uint8_t* pixels, std::size_t stride, ImageSize size, std::int32_t origin_x,
                 std::int32_t origin_y) {
    ReplyPtr<xcb_xfixes_get_cursor_image_reply_t> cursor(
        xcb_xfixes_get_cursor_image_reply(conn.c, xcb_xfixes_get_cursor_image(conn.c), nullptr));
    if (!cursor || cursor->width == 0 || cursor->height == 0) return;
    const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
    // Checks that the reply really carries width × height pixels before they are indexed.
    if (xcb_xfixes_get_cursor_image_cursor_image_length(cursor.get()) < cursor->width * cursor->height) return;
    // The hotspot is the point that sits at the pointer's position: a cursor at root x 2000 with
    // hotspot 4, over a picture starting at 1920, begins at column 2000 - 4 - 1920 = 76.
    const std::int32_t left = cursor->x - cursor->xhot - origin_x;
    const std::int32_t top = cursor->y - cursor->yhot - origin_y;
    for (std::int32_t cy = 0; cy < cursor->height; ++cy) {
        const std::int32_t y = top + cy;
        // Clipped per row and per column, so a cursor partly or wholly outside the picture writes
        // nothing beyond its edges.
        if (y < 0 || y >= static_cast<std::int32_t>(size.height)) continue;
        for (std::int32_t cx = 0; cx < cursor->width; ++cx) {
            const std::int32_t x = left + cx;
            if (x < 0 || x >= static_cast<std::int32_t>(size.width)) continue;
            const std::uint32_t argb = image[cy * cursor->width + cx];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            std::uint8_t* px = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                const std::uint32_t src = (argb >> (8 * channel)) & 0xFF;  // B, G, R
                // The cursor's colour is already multiplied by its alpha, so only the background
                // is scaled: source 64 with alpha 128 over 200 gives 64 + 200 × 127 / 255 = 64 +
                // 99 = 163. A premultiplied source is at most alpha, so the sum stays within 255.
                px[channel] = static_cast<std::uint8_t>(src + px[channel] * (255 - alpha) / 255);
            }
        }
    }
}

// One capture with its own worker thread. The worker reads the events of conn_, and the other
// methods, called from outside, reach it through the pool, the two atomics and the wake
// descriptor. The fields from damage_ on have no lock: watch() sets them before the thread starts,
// the worker uses them, and close() reads them after the join.
class Source final : public CaptureSession {
  public:
    Source(std::shared_ptr<Connection> conn, CaptureTarget target, std::optional<MonitorRect> monitor)
        : conn_(std::move(conn)), target_(target), monitor_(monitor), pool_(std::make_shared<Pool>()) {
        // Non-blocking, so the worker's draining loop ends once the counter is empty instead of
        // hanging there.
        pool_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wm_state_ = intern(*conn_, "WM_STATE");
    }
    ~Source() override {
        // The worker is joined before close() frees the damage and pixmap it uses.
        stop_delivery();
        close();
        // Frames still out keep the pool, not the descriptor: they only write to it.
        std::lock_guard lock(pool_->mutex);
        ::close(std::exchange(pool_->wake_fd, -1));
    }

    std::expected<SourceSize, MediaError> size() override {
        if (target_.kind == CaptureTargetKind::Display) {
            // Looked up anew on each call, so a change of resolution shows here without waiting
            // for the worker.
            const auto rect = find_monitor(*conn_, target_.handle);
            if (!rect) return std::unexpected(MediaError::hresult("GraphicsCaptureItem::Size", hresult::kFail));
            return SourceSize{static_cast<std::int32_t>(rect->width), static_cast<std::int32_t>(rect->height)};
        }
        ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
            conn_->c, xcb_get_geometry(conn_->c, static_cast<xcb_window_t>(target_.handle)), nullptr));
        pool_->wake();  // as in minimised()
        if (!geometry) return std::unexpected(MediaError::hresult("GraphicsCaptureItem::Size", hresult::kFail));
        return SourceSize{geometry->width, geometry->height};
    }

    bool minimised() override {
        if (target_.kind != CaptureTargetKind::Window) return false;
        const auto window = static_cast<xcb_window_t>(target_.handle);
        // The attributes request is sent before the property's round trip and its reply is
        // collected after it, so both questions cost about one wait.
        auto attributes_cookie = xcb_get_window_attributes(conn_->c, window);
        // WM_STATE is stored with its own atom as its type, hence the same atom twice. Its first
        // item is the state.
        const auto state = cardinal_property(*conn_, window, wm_state_, wm_state_);
        xcb_generic_error_t* error = nullptr;
        ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn_->c, attributes_cookie, &error));
        const bool gone = error != nullptr && error->error_code == XCB_WINDOW;
        std::free(error);
        // The ICCCM value for a window shown as an icon.
        constexpr std::uint32_t kIconic = 3;
        pool_->wake();  // the round trips may have read the worker's events into xcb's queue
        // A window that no longer exists is gone, not minimised: its destroy notice, which the worker reads,
        // ends the capture as gone, and a minimised report before it would tell viewers the stream paused.
        if (gone) return false;
        // Any one sign is enough: a window still mapped but with state 3 is minimised, and so is
        // an unmapped one without the property. A reply lost for another reason than a bad window
        // counts as minimised too.
        return !attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || state == kIconic;
    }

    // Null when nothing is queued. The frame's buffer stays held after it is taken, until the
    // caller closes the frame.
    FramePtr try_get_next_frame() override {
        std::lock_guard lock(pool_->mutex);
        if (pool_->queue.empty()) return nullptr;
        auto frame = std::move(pool_->queue.front());
        pool_->queue.pop_front();
        return frame;
    }

    // Both segments are made before the lock is taken, so a failure leaves the old pool in use and
    // the round trips do not hold up the worker. A size with a zero side makes an empty pool,
    // which pauses grabbing until the next call.
    std::expected<void, MediaError> recreate(ImageSize size) override {
        std::vector<Pool::Buffer> buffers;
        if (size.width > 0 && size.height > 0) {
            for (int i = 0; i < 2; ++i) {
                // Four bytes a pixel: 1920 × 1080 takes 8294400 bytes. The widening comes first,
                // so the product is not computed in 32 bits.
                auto segment = make_segment(conn_, std::size_t{size.width} * size.height * 4);
                if (!segment) return std::unexpected(capture_failure("Recreate", segment.error()));
                buffers.push_back({std::move(*segment), nullptr, false});
            }
        }
        {
            std::lock_guard lock(pool_->mutex);
            pool_->buffers = std::move(buffers);
            pool_->size = size;
            // From here a grab that began with the old buffers is thrown away, and old frames no
            // longer release a buffer by index.
            ++pool_->generation;
        }
        pool_->wake();
        return {};
    }

    std::expected<void, MediaError> set_min_update_interval(std::chrono::microseconds interval) override {
        // A negative interval becomes 0, since as an unsigned number it would put off the next
        // grab almost for ever.
        min_interval_us_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(0, interval.count())));
        // The worker may be sleeping out the old interval, so it is woken to compute its timeout
        // again.
        pool_->wake();
        return {};
    }

    std::expected<void, MediaError> start(Handlers handlers) override {
        // Stored before the thread exists, because the worker calls the handlers without a lock.
        handlers_ = std::move(handlers);
        // The events are asked for before the worker starts, so no change between the first grab
        // and the first wait is lost. What a failed start leaves behind is released by close().
        if (auto watched = watch(); !watched) return watched;
        auto thread = sys::NamedThread::start("media-x11-grab", [this] { run(); });
        if (!thread) return std::unexpected(MediaError::hresult("StartCapture", hresult::kFail));
        worker_ = std::move(*thread);
        return {};
    }

    void stop_delivery() noexcept override {
        // The flag is set before the wake, so the worker finds it when its poll returns. After the
        // join no handler runs any more, and a second call finds nothing to join.
        stop_.store(true);
        pool_->wake();
        if (worker_.joinable()) (void)worker_.join();
    }

    // Needs the worker to have ended, as it reads damage_ and pixmap_ without a lock. The flag
    // makes the destructor's later call do nothing.
    void close() noexcept override {
        if (closed_session_) return;
        closed_session_ = true;
        if (damage_) xcb_damage_destroy(conn_->c, damage_);
        if (pixmap_) xcb_free_pixmap(conn_->c, pixmap_);
        if (target_.kind == CaptureTargetKind::Window && redirected_) {
            xcb_composite_unredirect_window(conn_->c, static_cast<xcb_window_t>(target_.handle),
                                            XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        }
        // Frames still out may keep the connection open, so the requests above are sent now and do
        // not wait for a disconnect.
        xcb_flush(conn_->c);
        rt::RingQueue<FramePtr> untaken;
        {
            std::lock_guard lock(pool_->mutex);
            pool_->buffers.clear();
            untaken.swap(pool_->queue);  // closed below, outside the lock their closing takes
            ++pool_->generation;
        }
    }

  private:
    // Asks the server for what the worker waits on: damage, the window's structure, the monitors.
    std::expected<void, MediaError> watch() {
        const auto drawable = target_.kind == CaptureTargetKind::Window ? static_cast<xcb_window_t>(target_.handle)
                                                                         : conn_->root;
        if (target_.kind == CaptureTargetKind::Window) {
            // This mask brings the resize, map and destroy notices that handle_event() acts on.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            // Checked: a window destroyed since it was opened would never report its destruction.
            if (auto* error = xcb_request_check(
                    conn_->c, xcb_change_window_attributes_checked(conn_->c, drawable, XCB_CW_EVENT_MASK, &mask))) {
                std::free(error);
                return std::unexpected(MediaError::source_not_found());
            }
            // Redirection keeps the window's pixels in storage of their own, so parts covered by
            // other windows can be read, and the later naming of its pixmap depends on it. In
            // automatic mode the server still paints the window on the screen.
            xcb_composite_redirect_window(conn_->c, drawable, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            redirected_ = true;
            // The starting size for grabs. If it cannot be read, content_ stays 0 × 0 and nothing
            // is grabbed until a configure notice brings a size.
            if (const auto current = size()) content_ = *current;
        } else {
            xcb_randr_select_input(conn_->c, conn_->root,
                                   XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                       XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        // With this report level one notice comes when the damage turns from empty to non-empty,
        // and no other until it is subtracted. handle_event() has to subtract for changes to go on
        // being reported.
        damage_ = xcb_generate_id(conn_->c);
        auto* error = xcb_request_check(
            conn_->c, xcb_damage_create_checked(conn_->c, damage_, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        if (error) {
            std::free(error);
            // Zero tells close() that there is no damage object to destroy.
            damage_ = 0;
            return std::unexpected(MediaError::hresult("StartCapture", hresult::kFail));
        }
        return {};
    }

    void run() {
        bool dirty = true;  // the first picture is delivered at once
        bool gone = false;
        // Turns false when the window's pixmap cannot be named and true again on a map notice, so
        // an unmapped window is not retried in a loop.
        bool window_grabbable = true;
        // The clock's zero point, far enough back for the first grab to be due at once.
        auto last_grab = std::chrono::steady_clock::time_point{};
        auto last_monitor_check = std::chrono::steady_clock::now();
        const int fd = xcb_get_file_descriptor(conn_->c);
        while (!stop_.load()) {
            const auto now = std::chrono::steady_clock::now();
            const auto interval = std::chrono::microseconds(min_interval_us_.load());
            // Events another round trip already read (the drain's, a grab's) wait in xcb's queue, where
            // polling the socket would not see them.
            bool queued = false;
            while (auto* event = xcb_poll_for_queued_event(conn_->c)) {
                handle_event(event, dirty, gone, window_grabbable);
                std::free(event);
                queued = true;
            }
            // The idle limit, which also makes sure that a display's monitor is looked up about
            // twice a second without any event.
            int timeout_ms = 500;
            if (queued) {
                // The handled events may have changed what is due, so the poll only looks at the
                // descriptors and does not sleep.
                timeout_ms = 0;
            } else if (dirty && !gone && window_grabbable && has_free_buffer()) {
                // Rounded up to whole milliseconds: 10 ms into an interval of 16667 µs, 6.667 ms
                // remain and the poll waits 7. Rounding down would wake it early, and the interval
                // test below would send it round again without a grab.
                const auto wait = last_grab + interval - now;
                timeout_ms = wait <= std::chrono::steady_clock::duration::zero()
                                 ? 0
                                 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            }
            pollfd fds[] = {{fd, POLLIN, 0}, {pool_->wake_fd, POLLIN, 0}};
            ::poll(fds, 2, timeout_ms);
            std::uint64_t drained;
            // Empties the wake counter, which would otherwise make the next poll return at once. A
            // short or failed read ends the loop.
            while (::read(pool_->wake_fd, &drained, sizeof drained) == sizeof drained) {
            }
            if (stop_.load()) break;

            // Unlike the queue-only call above, this one also reads the socket, so it picks up
            // what ended the poll.
            while (auto* event = xcb_poll_for_event(conn_->c)) {
                handle_event(event, dirty, gone, window_grabbable);
                std::free(event);
            }
            // Tested after the events that did arrive have been handled. A broken connection never
            // recovers, so the worker reports it and ends.
            if (conn_->broken()) {
                if (handlers_.failed) handlers_.failed(MediaError::hresult("X connection", hresult::kFail));
                return;
            }
            // A second way to notice a monitor that moved or vanished, beside the RandR events.
            if (target_.kind == CaptureTargetKind::Display && !gone &&
                std::chrono::steady_clock::now() - last_monitor_check >= std::chrono::milliseconds(500)) {
                check_monitor(dirty, gone);
                last_monitor_check = std::chrono::steady_clock::now();
            }
            // Once the target is gone the loop only waits to be stopped. An undrawn change stays
            // in dirty until a grab is possible.
            if (gone || !dirty || !window_grabbable) continue;
            const auto grab_start = std::chrono::steady_clock::now();
            if (grab_start < last_grab + interval) continue;
            const auto grabbed = grab(window_grabbable);
            // Grabs start at most once an interval, however long one takes; a failed one waits as long
            // before it is tried again.
            last_grab = grab_start;
            // dirty stays true, so the same change is tried again after the interval.
            if (!grabbed) continue;
            dirty = false;
            // Called without the pool's lock and after the frame was queued, so the handler may
            // take the frame directly.
            if (handlers_.frame_arrived) handlers_.frame_arrived();
        }
    }

    void handle_event(xcb_generic_event_t* event, bool& dirty, bool& gone, bool& window_grabbable) {
        // The top bit marks events sent by another client: a configure notice that a window
        // manager sends arrives as 0x96 and must match as 0x16.
        const std::uint8_t type = event->response_type & 0x7F;
        const auto window = static_cast<xcb_window_t>(target_.handle);
        if (type == conn_->damage_event + XCB_DAMAGE_NOTIFY) {
            // Subtracted at once: a change during the next grab reports again.
            xcb_damage_subtract(conn_->c, damage_, XCB_NONE, XCB_NONE);
            xcb_flush(conn_->c);
            dirty = true;
        } else if (type == XCB_CONFIGURE_NOTIFY && target_.kind == CaptureTargetKind::Window) {
            const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            if (configure->window != window) return;
            // A mere move changes neither the pixmap nor the picture. A new size gives the window
            // new storage, and the pixmap named earlier would go on showing the old one.
            if (configure->width != content_.width || configure->height != content_.height) {
                content_ = {configure->width, configure->height};
                pixmap_stale_ = true;
                dirty = true;
            }
        } else if (type == XCB_MAP_NOTIFY && target_.kind == CaptureTargetKind::Window) {
            // Mapping gives the window a new pixmap, and it ends the pause that a failed naming
            // began.
            pixmap_stale_ = true;
            window_grabbable = true;
            dirty = true;
        } else if (type == XCB_DESTROY_NOTIFY && target_.kind == CaptureTargetKind::Window) {
            if (reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window != window) return;
            // Set before the handler runs. The loop then stops grabbing but keeps running until
            // stop_delivery().
            gone = true;
            if (handlers_.closed) handlers_.closed();
        } else if (type == conn_->randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                   type == conn_->randr_event + XCB_RANDR_NOTIFY) {
            // Skipped once the monitor is gone, so closed is reported a single time.
            if (target_.kind == CaptureTargetKind::Display && !gone) check_monitor(dirty, gone);
        }
    }

    // Compares the area with the one in use. A vanished monitor ends the capture as closed, while
    // a moved or resized one is read from its new place at the next grab.
    void check_monitor(bool& dirty, bool& gone) {
        const auto rect = find_monitor(*conn_, target_.handle);
        if (!rect) {
            gone = true;
            if (handlers_.closed) handlers_.closed();
            return;
        }
        if (rect->x != monitor_->x || rect->y != monitor_->y || rect->width != monitor_->width ||
            rect->height != monitor_->height) {
            monitor_ = rect;
            dirty = true;
        }
    }

    // False for an empty pool too, so the worker then sleeps the full idle time until recreate()
    // wakes it.
    bool has_free_buffer() {
        std::lock_guard lock(pool_->mutex);
        return std::any_of(pool_->buffers.begin(), pool_->buffers.end(), [](const auto& b) { return !b.held; });
    }

    // One grab into a free buffer, queued as a frame. False when nothing was grabbed.
    bool grab(bool& window_grabbable) {
        // The lock is held only at the start and the end, not during the round trips. In between
        // the buffer is not marked, which works because this worker alone takes buffers.
        std::shared_ptr<Segment> segment;
        ImageRef picture;
        std::size_t index = 0;
        std::uint64_t generation = 0;
        ImageSize buffer_size;
        {
            std::lock_guard lock(pool_->mutex);
            for (index = 0; index < pool_->buffers.size() && pool_->buffers[index].held; ++index) {
            }
            if (index == pool_->buffers.size()) return false;
            // Copied, so that the memory outlives a recreate() that replaces the pool during the
            // grab.
            segment = pool_->buffers[index].segment;
            picture = pool_->buffers[index].picture;
            generation = pool_->generation;
            buffer_size = pool_->size;
        }

        xcb_drawable_t drawable = conn_->root;
        std::int32_t x = 0, y = 0;
        SourceSize content;
        std::int32_t origin_x = 0, origin_y = 0;
        if (target_.kind == CaptureTargetKind::Window) {
            const auto window = static_cast<xcb_window_t>(target_.handle);
            // A named pixmap stands for the window's storage at the time of naming, so it is
            // released and named again after a resize or a map.
            if (pixmap_stale_ || !pixmap_) {
                if (pixmap_) xcb_free_pixmap(conn_->c, pixmap_);
                pixmap_ = xcb_generate_id(conn_->c);
                auto* error = xcb_request_check(conn_->c,
                                                xcb_composite_name_window_pixmap_checked(conn_->c, window, pixmap_));
                if (error) {
                    // Unmapped (minimised) or gone: nothing to read until it is mapped again.
                    std::free(error);
                    pixmap_ = 0;
                    window_grabbable = false;
                    return false;
                }
                pixmap_stale_ = false;
            }
            drawable = pixmap_;
            // The window's full size goes with the frame even when fewer pixels are grabbed, which
            // is how the consumer learns that the pool no longer fits.
            content = content_;
            // Needed only to place the cursor. Without a reply the origin stays at 0, 0.
            ReplyPtr<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
                conn_->c, xcb_translate_coordinates(conn_->c, window, conn_->root, 0, 0), nullptr));
            if (position) {
                origin_x = position->dst_x;
                origin_y = position->dst_y;
            }
        } else {
            // A monitor is a part of the root window, so its corner is both the offset to read
            // from and the origin for the cursor.
            x = monitor_->x;
            y = monitor_->y;
            origin_x = x;
            origin_y = y;
            content = {static_cast<std::int32_t>(monitor_->width), static_cast<std::int32_t>(monitor_->height)};
        }
        // Cut to the buffer: a 1000 × 700 window with an 800 × 600 pool gives an 800 × 600
        // picture, because the server would write past the segment otherwise.
        const ImageSize grabbed{std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(0, content.width)), buffer_size.width),
                                std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(0, content.height)), buffer_size.height)};
        if (grabbed.width == 0 || grabbed.height == 0) return false;

        // The server writes the pixels straight into the segment, and waiting for the reply makes
        // sure they are complete before they are read.
        ReplyPtr<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
            conn_->c,
            xcb_shm_get_image(conn_->c, drawable, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                              static_cast<std::uint16_t>(grabbed.width), static_cast<std::uint16_t>(grabbed.height),
                              ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment->seg, 0),
            nullptr));
        if (!image) {
            pixmap_stale_ = true;  // resized or unmapped meanwhile: name it again next time
            return false;
        }
        // Taken right after the pixels arrived, so the time for blacking out and drawing the
        // cursor is not counted into it.
        const std::int64_t stamp = monotonic_stamp_100ns();
        const std::size_t stride = std::size_t{grabbed.width} * 4;
        // X leaves the padding byte of 24-bit pixels undefined; the converter ignores it.
        if (target_.kind == CaptureTargetKind::Display) black_out_excluded(segment->address, stride, grabbed, x, y);
        // Drawn after the blacking out, so the pointer stays visible over a blacked-out window.
        draw_cursor(*conn_, segment->address, stride, grabbed, origin_x, origin_y);
        // The image only wraps the segment's memory, so one of the same size serves again without
        // copying. The segment is handed over with it to keep the memory mapped.
        if (!picture || picture->size() != grabbed) {
            picture = std::make_shared<Image>(grabbed, PixelFormat::Bgra, kBindShaderResource, segment->address,
                                              stride, segment);
        }
        {
            std::lock_guard lock(pool_->mutex);
            if (pool_->generation != generation) return false;  // recreated meanwhile: grab again
            // Marked and queued under one lock, so no one sees the frame without its buffer being
            // held.
            pool_->buffers[index].held = true;
            pool_->buffers[index].picture = picture;
            pool_->queue.push_back(
                std::make_unique<Frame>(pool_, index, generation, std::move(picture), content, stamp));
        }
        return true;
    }

    // The windows kept out of our captures, where they are on the screen now: black in a display's picture.
    void black_out_excluded(std::uint8_t* pixels, std::size_t stride, ImageSize grabbed, int x, int y) {
        const auto excluded = excluded_windows();
        if (excluded.empty()) return;
        // All requests are sent first and the answers are collected afterwards, so many windows
        // cost about one round trip.
        struct Asked {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        std::vector<Asked> asked;
        asked.reserve(excluded.size());
        for (std::uint32_t window : excluded) {
            asked.push_back({xcb_get_window_attributes(conn_->c, window), xcb_get_geometry(conn_->c, window),
                             xcb_translate_coordinates(conn_->c, window, conn_->root, 0, 0)});
        }
        std::vector<BlackoutRect> rects;
        for (const auto& a : asked) {
            ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(conn_->c, a.attributes, nullptr));
            ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(conn_->c, a.geometry, nullptr));
            ReplyPtr<xcb_translate_coordinates_reply_t> origin(
                xcb_translate_coordinates_reply(conn_->c, a.origin, nullptr));
            // All three replies are fetched before this test, so none stays behind in xcb. A
            // window that vanished or is not shown adds no rectangle.
            if (!attributes || !geometry || !origin || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            // Turned from root into picture coordinates: a window at 2000, 100 on a monitor
            // starting at 1920, 0 lies at 80, 100. The result may be negative or reach past the
            // picture.
            rects.push_back({origin->dst_x - x, origin->dst_y - y, geometry->width, geometry->height});
        }
        black_out(pixels, stride, grabbed.width, grabbed.height, rects);
    }

    std::shared_ptr<Connection> conn_;
    const CaptureTarget target_;
    // Set for a display only, where open() has already found the monitor. The worker keeps it up
    // to date.
    std::optional<MonitorRect> monitor_;
    std::shared_ptr<Pool> pool_;
    xcb_atom_t wm_state_{XCB_ATOM_NONE};
    Handlers handlers_;
    sys::NamedThread worker_;
    std::atomic<bool> stop_{false};
    // Written by set_min_update_interval() and read by the worker on each turn.
    std::atomic<std::uint64_t> min_interval_us_{kInitialMinIntervalUs};
    // The worker's own.
    xcb_damage_damage_t damage_{0};
    xcb_pixmap_t pixmap_{0};
    // True from the start, so the first window grab names a pixmap.
    bool pixmap_stale_{true};
    bool redirected_{false};
    bool closed_session_{false};
    // The window's size from watch() and then from configure notices. A display's size comes from
    // monitor_ instead.
    SourceSize content_{};
};

}  // namespace x11

// The display name is kept beside the connection because open() makes a new connection to the same
// server for each capture.
std::expected<std::unique_ptr<X11CaptureBackend>, MediaError> X11CaptureBackend::connect(const std::string& display) {
    auto connection = x11::connect(display);
    if (!connection) return std::unexpected(connection.error());
    return std::unique_ptr<X11CaptureBackend>(new X11CaptureBackend(std::move(*connection), display));
}

X11CaptureBackend::~X11CaptureBackend() = default;

// Gives the time of one refresh in 100 ns units, or 0.0 when it is unknown. A dot clock of
// 148500000 with totals of 2200 × 1125 makes 60 Hz, which is 166666.7.
double refresh_period_of_mode(std::uint32_t dot_clock, std::uint16_t htotal, std::uint16_t vtotal,
                              std::uint32_t mode_flags) noexcept {
    double lines = vtotal;
    // Double scan draws each line twice, and an interlaced field has half the lines: with vtotal
    // 1125 that makes 562.5, so the result is the period of a field.
    if (mode_flags & XCB_RANDR_MODE_FLAG_DOUBLE_SCAN) lines *= 2;
    if (mode_flags & XCB_RANDR_MODE_FLAG_INTERLACE) lines /= 2;
    const double pixels = static_cast<double>(htotal) * lines;
    if (dot_clock == 0 || pixels <= 0) return 0.0;
    const double hz = static_cast<double>(dot_clock) / pixels;
    // Rates below 2 Hz count as unknown, which also keeps the period at 5000000 or less.
    return hz >= 2.0 ? 10'000'000.0 / hz : 0.0;
}

RefreshPeriods X11CaptureBackend::refresh_periods(CaptureTarget target) {
    auto& conn = *connection_;
    std::optional<std::uint64_t> monitor;
    if (target.kind == CaptureTargetKind::Display) monitor = target.handle;
    if (target.kind == CaptureTargetKind::Window) {
        monitor = monitor_of_window(target.handle);
        // A window that is hidden or off all monitors takes the first listed monitor as a
        // stand-by.
        if (!monitor) {
            const auto all = monitors();
            if (!all.empty()) monitor = all.front();
        }
    }
    if (!monitor) return {};
    // Asked for again because list_monitors() keeps only names and areas, while the outputs are
    // needed here.
    x11::ReplyPtr<xcb_randr_get_monitors_reply_t> listed(
        xcb_randr_get_monitors_reply(conn.c, xcb_randr_get_monitors(conn.c, conn.root, 1), nullptr));
    x11::ReplyPtr<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
        conn.c, xcb_randr_get_screen_resources_current(conn.c, conn.root), nullptr));
    if (!listed || !resources) return {};
    for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        if (it.data->name != *monitor || xcb_randr_monitor_info_outputs_length(it.data) == 0) continue;
        // Only the first output is looked at, so a monitor made of several gets that one's rate.
        const auto output = xcb_randr_monitor_info_outputs(it.data)[0];
        x11::ReplyPtr<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
            conn.c, xcb_randr_get_output_info(conn.c, output, resources->config_timestamp), nullptr));
        // An output without a CRTC is not driving a picture and so has no current mode.
        if (!info || info->crtc == XCB_NONE) return {};
        x11::ReplyPtr<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
            conn.c, xcb_randr_get_crtc_info(conn.c, info->crtc, resources->config_timestamp), nullptr));
        if (!crtc) return {};
        const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
        const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
        for (int i = 0; i < count; ++i) {
            // The CRTC names its mode by id, and the timings are in the screen resources' list.
            if (modes[i].id != crtc->mode) continue;
            const double period =
                refresh_period_of_mode(modes[i].dot_clock, modes[i].htotal, modes[i].vtotal, modes[i].mode_flags);
            return {period, period};
        }
        return {};
    }
    return {};
}

std::expected<std::unique_ptr<CaptureSession>, MediaError> X11CaptureBackend::open(
    CaptureTarget target, const std::shared_ptr<ImageDevice>&) {
    auto& conn = *connection_;
    std::optional<x11::MonitorRect> monitor;
    if (target.kind == CaptureTargetKind::Window) {
        const auto window = static_cast<xcb_window_t>(target.handle);
        // X ids have 32 bits. A larger handle would be cut to some other window's id, 0x100000005
        // to 5, so it is refused before the id is used.
        if (target.handle == 0 || target.handle > 0xFFFFFFFFu) return std::unexpected(MediaError::source_not_found());
        x11::ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, window), nullptr));
        // An input-only window has no pixels to read.
        if (!attributes || attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
            return std::unexpected(MediaError::source_not_found());
        }
        if (!x11::true_colour(conn, window)) {
            return std::unexpected(MediaError::not_supported("capture of fewer than 24 bits a pixel"));
        }
        // The property is set by the window's own program, so a window without it passes this
        // test.
        const auto pid = x11::cardinal_property(conn, window, x11::intern(conn, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
        if (pid && *pid != 0 && *pid == static_cast<std::uint32_t>(::getpid())) {
            return std::unexpected(MediaError::invalid_config("Quillmere can't stream its own windows"));
        }
    } else if (target.kind == CaptureTargetKind::Display) {
        // The area found here becomes the session's starting monitor_. For a window it stays
        // empty.
        monitor = x11::find_monitor(conn, target.handle);
        if (!monitor) return std::unexpected(MediaError::source_not_found());
        if (!x11::true_colour(conn, conn.root)) {
            return std::unexpected(MediaError::not_supported("capture of fewer than 24 bits a pixel"));
        }
    } else {
        return std::unexpected(MediaError::invalid_config("the synthetic source has no capture"));
    }
    // A connection of the capture's own: the events it asks for arrive there alone.
    auto own = x11::connect(display_);
    if (!own) return std::unexpected(own.error());
    return std::unique_ptr<CaptureSession>(new x11::Source(std::move(*own), target, monitor));
}

std::vector<std::uint64_t> X11CaptureBackend::monitors() {
    std::vector<std::uint64_t> out;
    for (const auto& [atom, rect] : x11::list_monitors(*connection_)) out.push_back(atom);
    return out;
}

// Picks the monitor that shows the largest part of the window, and gives no value for a window
// that is not viewable or overlaps none.
std::optional<std::uint64_t> X11CaptureBackend::monitor_of_window(std::uint64_t window_id) {
    auto& conn = *connection_;
    const auto window = static_cast<xcb_window_t>(window_id);
    x11::ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
    x11::ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, window), nullptr));
    x11::ReplyPtr<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(conn.c, xcb_translate_coordinates(conn.c, window, conn.root, 0, 0), nullptr));
    if (!geometry || !position) return std::nullopt;
    // In 64 bits, so neither the edges nor the areas below can overflow.
    const std::int64_t left = position->dst_x, top = position->dst_y;
    const std::int64_t right = left + geometry->width, bottom = top + geometry->height;
    std::optional<std::uint64_t> best;
    std::int64_t best_area = 0;
    for (const auto& [atom, rect] : x11::list_monitors(conn)) {
        // The overlap is the nearer right edge minus the farther left one: a window from 1800 to
        // 2200 shares 120 columns with a monitor at 0 to 1920 and 280 with one at 1920 to 3840, so
        // the second wins at equal height.
        const std::int64_t w = std::min<std::int64_t>(right, rect.x + std::int64_t{rect.width}) - std::max<std::int64_t>(left, rect.x);
        const std::int64_t h = std::min<std::int64_t>(bottom, rect.y + std::int64_t{rect.height}) - std::max<std::int64_t>(top, rect.y);
        // Both sides are tested, because two negative ones would multiply to a positive area. With
        // a strict comparison, equal areas go to the monitor listed first.
        if (w > 0 && h > 0 && w * h > best_area) {
            best_area = w * h;
            best = atom;
        }
    }
    return best;
}

}  // namespace qm::media
