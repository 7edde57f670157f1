#include "core/runtime/quil_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Item {
    quil_list_node link{};
    int value;
};

// The values of the list, first to last, walked with get_next; and last to first.
std::string forwards(quil_list_head* head) {
    std::string s;
    for (auto* n = quil_list_get_first(head); n; n = quil_list_get_next(head, n))
        s += std::to_string(static_cast<Item*>(n->data)->value);
    return s;
}
std::string backwards(quil_list_head* head) {
    std::string s;
    for (auto* n = quil_list_get_last(head); n; n = quil_list_get_prev(head, n))
        s += std::to_string(static_cast<Item*>(n->data)->value);
    return s;
}

TEST(QuilList, EmptyList) {
    quil_list_head head;
    EXPECT_EQ(quil_list_init(&head), 0);
    EXPECT_TRUE(quil_list_is_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
    EXPECT_EQ(quil_list_get_first(&head), nullptr);
    EXPECT_EQ(quil_list_get_last(&head), nullptr);
    EXPECT_EQ(quil_list_get_first_data(&head), nullptr);
    EXPECT_EQ(quil_list_get_last_data(&head), nullptr);
}

TEST(QuilList, PutInsertWalkAndRemove) {
    quil_list_head head;
    quil_list_init(&head);
    Item items[5];
    for (int i = 0; i < 5; ++i) items[i].value = i;
    EXPECT_FALSE(quil_list_is_linked(&items[0].link));

    EXPECT_EQ(quil_list_put_tail(&head, &items[2].link, &items[2]), 0);
    EXPECT_EQ(quil_list_put_head(&head, &items[0].link, &items[0]), 0);
    EXPECT_EQ(quil_list_insert_after(&items[0].link, &items[1].link, &items[1]), 0);
    EXPECT_EQ(quil_list_put_tail(&head, &items[4].link, &items[4]), 0);
    EXPECT_EQ(quil_list_insert_before(&items[4].link, &items[3].link, &items[3]), 0);
    EXPECT_EQ(forwards(&head), "01234");
    EXPECT_EQ(backwards(&head), "43210");
    EXPECT_TRUE(quil_list_is_linked(&items[3].link));

    EXPECT_EQ(quil_list_get_first_data(&head), &items[0]);
    EXPECT_EQ(quil_list_get_last_data(&head), &items[4]);
    EXPECT_EQ(quil_list_get_next_data(&head, &items[1].link), &items[2]);
    EXPECT_EQ(quil_list_get_prev_data(&head, &items[1].link), &items[0]);
    EXPECT_EQ(quil_list_get_next(&head, &items[4].link), nullptr);  // the last node
    EXPECT_EQ(quil_list_get_next_data(&head, &items[4].link), nullptr);
    EXPECT_EQ(quil_list_get_prev(&head, &items[0].link), nullptr);

    EXPECT_EQ(quil_list_remove(&items[2].link), 0);
    EXPECT_FALSE(quil_list_is_linked(&items[2].link));
    EXPECT_EQ(items[2].link.prev, nullptr);
    EXPECT_EQ(forwards(&head), "0134");
    quil_list_remove(&items[0].link);
    quil_list_remove(&items[4].link);
    EXPECT_EQ(forwards(&head), "13");
    EXPECT_EQ(backwards(&head), "31");
}

TEST(QuilList, RemovingTheOnlyNodeEmptiesTheList) {
    quil_list_head head;
    quil_list_init(&head);
    Item item{{}, 7};
    quil_list_put_head(&head, &item.link, &item);
    EXPECT_FALSE(quil_list_is_empty(&head));
    EXPECT_EQ(quil_list_get_next(&head, &item.link), nullptr);
    quil_list_remove(&item.link);
    EXPECT_TRUE(quil_list_is_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);
}

}  // namespace
