/*
 * Finds a stage window on an X display and decodes the frame number drawn in it from its pixels.
 * CounterGrabber's thread fetches just the strip of rows that holds the counter's blocks,
 * read_counter turns it into a number or nothing, and run appends changed numbers to seen_ under
 * mutex_, from where seen hands out a copy. The window search and the grabber each open and close
 * an X connection of their own.
 */
#include "integration/support/stage_grabber.hpp"

#include <cstdlib>
#include <memory>

namespace qm::integration {

namespace {

struct FreeDeleter {
    // XCB allocates its replies with malloc, so they must go back through free, not delete.
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

}  // namespace

std::optional<xcb_window_t> wait_for_window(const std::string& display, std::uint16_t width, std::uint16_t height,
                                            std::chrono::milliseconds limit) {
    // xcb_connect does not return null on failure: the error shows in xcb_connection_has_error,
    // and the connection must be disconnected even then.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    std::optional<xcb_window_t> found;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!xcb_connection_has_error(c) && !found && std::chrono::steady_clock::now() < until) {
        // The iterator stands at the first screen, and only the direct children of that screen's
        // root are searched.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()) && !found; ++i) {
                Reply<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
                Reply<xcb_get_geometry_reply_t> geometry(
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr));
                // A window can vanish between the tree query and these two requests, which leaves
                // a null reply; it is then passed over.
                if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                    geometry->width == width && geometry->height == height)
                    found = children[i];
            }
        }
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_disconnect(c);
    return found;
}

std::optional<std::uint32_t> read_counter(std::span<const std::uint8_t> bgra, int width, int height, int first_row,
                                          int rows) {
    // The grey strip shows between the first two blocks: a blank (black) tile is no number.
    {
        const auto first = media::testing::counter_block(0, width, height);
        const auto second = media::testing::counter_block(1, width, height);
        // Samples one pixel halfway across the gap. With the first block at x 10, side 20, and the
        // second at x 50, that is (10 + 20 + 50) / 2 = 40.
        const int x = (first.x + first.side + second.x) / 2, y = first.y + first.side / 2;
        if (y < first_row || y >= first_row + rows) return std::nullopt;
        const std::size_t at = (static_cast<std::size_t>(y - first_row) * width + x) * 4;
        if (at + 3 >= bgra.size()) return std::nullopt;
        // Grey is 80 to 176 inclusive, exactly what the block test below counts as neither black
        // (under 80) nor white (over 176).
        for (int c = 0; c < 3; ++c)
            if (bgra[at + c] < 0x50 || bgra[at + c] > 0xB0) return std::nullopt;
    }
    std::uint32_t number = 0;
    for (int bit = 0; bit < media::testing::kCounterBits; ++bit) {
        const auto block = media::testing::counter_block(bit, width, height);
        // Every pixel of the block's middle half clearly white or clearly black, all alike.
        const int x0 = block.x + block.side / 4, x1 = block.x + block.side * 3 / 4;
        // Skips a quarter on each side, where scaling may blur the edge: a block at 100 with side
        // 16 is read from 104 up to, not including, 112.
        const int y0 = block.y + block.side / 4, y1 = block.y + block.side * 3 / 4;
        if (y0 < first_row || y1 > first_row + rows) return std::nullopt;
        bool white = true, black = true;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                // Rows count from first_row. With width 640, first_row 10, y 12 and x 3, the
                // offset is (2 * 640 + 3) * 4 = 5132.
                const std::size_t at = (static_cast<std::size_t>(y - first_row) * width + x) * 4;
                if (at + 3 >= bgra.size()) return std::nullopt;
                for (int c = 0; c < 3; ++c) {
                    white = white && bgra[at + c] > 176;
                    black = black && bgra[at + c] < 80;
                }
            }
        }
        if (!white && !black) return std::nullopt;
        // The first block is the highest bit: white, black, white gives binary 101, which is 5,
        // before counter_number converts the whole.
        number = number << 1 | (white ? 1u : 0u);
    }
    return media::testing::counter_number(number);
}

// thread_ is the last member, so the mutex and the vector exist before run starts. The size must
// be the window's own, since the block positions are computed from it.
CounterGrabber::CounterGrabber(std::string display, xcb_window_t window, int width, int height)
    : display_(std::move(display)), window_(window), width_(width), height_(height),
      thread_([this](std::stop_token stop) { run(stop); }) {}

CounterGrabber::~CounterGrabber() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::vector<media::testing::DrawnFrame> CounterGrabber::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void CounterGrabber::run(std::stop_token stop) {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    const auto first = media::testing::counter_block(0, width_, height_);
    const int top = first.y, rows = first.side;
    while (!stop.stop_requested() && !xcb_connection_has_error(c)) {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, static_cast<std::int16_t>(top),
                          static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(rows), ~0U),
            nullptr));
        // Taken once the reply has arrived, so the instant is never earlier than the picture.
        const auto at = std::chrono::steady_clock::now();
        // Without an image the loop tries again until it is stopped or the connection fails;
        // shots_ does not count the attempt.
        if (!image) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        shots_.fetch_add(1);
        const std::span<const std::uint8_t> pixels(xcb_get_image_data(image.get()),
                                                   static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
        if (const auto number = read_counter(pixels, width_, height_, top, rows)) {
            std::lock_guard lock(mutex_);
            // Compares with the last kept number only: readings of 7, 7, 8, 7 are kept as 7, 8, 7,
            // so a step backwards stays visible.
            if (seen_.empty() || seen_.back().number != *number) seen_.push_back({*number, at});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    xcb_disconnect(c);
}

}  // namespace qm::integration
