/*
 * Reference-counting handles are driven through copies, moves, assignments and resets while small
 * helper types make the effects visible: they count deaths, calls or live instances, or append to
 * an event log. The later cases cover handles that find a shared count by address in a registry,
 * where the order of logged events shows which deleter ran and when. Several of these logs are
 * static and outlive a test, so a test that reads one clears it first. The threaded cases join
 * their threads before they drop the last handle or read the final count.
 */
#include "tovu-rpt/refc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tovu-rpt/tests/test_support.h"

using velmora_test::error_of;

namespace {

// ---------------------------------------------------------------------------
// tovu::refc_obj

struct tracked : tovu::refc_obj_class {
    // The counter is borrowed and raised in the destructor, so it must outlive the object; a
    // deletion can then be seen after the object is gone.
    explicit tracked(int* deaths) : deaths(deaths) {}
    ~tracked() override { ++*deaths; }
    // Called through the raw pointer this reads the plain count. Called through a handle's arrow
    // it reads one more, for the reference the arrow holds.
    int32_t count() const { return m_refc.count(); }
    int* deaths;
};

TEST(RefcObj, FirstHandleCountsOneAndLastResetDeletes) {
    int deaths = 0;
    tracked* t = new tracked(&deaths);
    // A new object starts at zero and belongs to nobody; the first handle brings it to one.
    EXPECT_EQ(t->count(), 0);
    tovu::refc_obj<tracked> a(t);
    EXPECT_EQ(t->count(), 1);
    {
        tovu::refc_obj<tracked> b(a);
        tovu::refc_obj<tracked> c;
        c = a;
        // One reference each for a, b and c.
        EXPECT_EQ(t->count(), 3);
        // The move hands c's reference to d, so the count stays at 3 and c is left empty. At the
        // end of the block b and d give up theirs, which leaves 1.
        tovu::refc_obj<tracked> d(std::move(c));
        EXPECT_FALSE(c.bool_test());
        EXPECT_EQ(t->count(), 3);
    }
    EXPECT_EQ(t->count(), 1);
    // A handle given its own object again keeps it alive.
    a.init_copy(t);
    // The count is 1 here, so an assignment that released before it added would reach zero and
    // delete the object it is about to hold.
    a = t;
    a = a;
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(t->count(), 1);
    a.reset();
    EXPECT_EQ(deaths, 1);
    EXPECT_FALSE(a.bool_test());
    a.reset();  // empty: nothing happens
    EXPECT_EQ(deaths, 1);
}

TEST(RefcObj, GetOnEmptyHandleThrowsGet) {
    tovu::refc_obj<tracked> empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(error_of([&] { empty.get(); }), ":Error in 'get'");
    // The arrow fails with the same error as get, before count() could run on a null object.
    EXPECT_EQ(error_of([&] { (void)empty->count(); }), ":Error in 'get'");
}

struct self_releasing : tovu::refc_obj_class {
    // Returning true makes the handle leave the object alone once its last reference is gone. The
    // flag proves that the handle asked.
    bool handles_own_release() override {
        asked = true;
        return true;
    }
    bool asked = false;
};

TEST(RefcObj, ObjectThatHandlesItsOwnReleaseIsNotDeleted) {
    self_releasing s;  // on the stack: a delete would be caught by ASan
    { tovu::refc_obj<self_releasing> h(&s); }
    EXPECT_TRUE(s.asked);
}

// Two interfaces sharing one count through a virtual base, as combined
// interfaces do; the count part lies at an offset in the object.
struct i_first : virtual tovu::refc_obj_class {
    virtual int first() = 0;
};
struct i_second : virtual tovu::refc_obj_class {
    virtual int second() = 0;
};
// Virtual inheritance leaves one refc_obj_class part in the object, so handles of either interface
// change the same m_refc.
struct both : i_first, i_second {
    explicit both(int* deaths) : deaths(deaths) {}
    ~both() override { ++*deaths; }
    int first() override { return 1; }
    int second() override { return m_refc.count(); }
    int* deaths;
};

TEST(RefcObj, HandlesOfDifferentInterfacesShareTheVirtualBaseCount) {
    int deaths = 0;
    both* b = new both(&deaths);
    tovu::refc_obj<i_first> f(b);
    {
        tovu::refc_obj<i_second> s(b);
        EXPECT_EQ(b->m_refc.count(), 2);
        // The arrow holds one more reference while the member runs.
        EXPECT_EQ(s->second(), 3);
        EXPECT_EQ(f->first(), 1);
    }
    EXPECT_EQ(deaths, 0);
    // This handle knows only the base type. When it is the last one, the deletion reaches ~both
    // through the virtual destructor.
    tovu::refc_obj<tovu::refc_obj_class> base(f.get());
    f.reset();
    EXPECT_EQ(deaths, 0);
    base.reset();
    EXPECT_EQ(deaths, 1);
}

// The arrow's extra reference keeps the object alive while a member drops
// the last outside handle.
struct drops_last : tovu::refc_obj_class {
    explicit drops_last(tovu::refc_obj<drops_last>* holder) : holder(holder) {}
    int act() {
        holder->reset();
        // After the reset only the arrow's reference is left, so the result is 40 + 1 = 41.
        return value + m_refc.count();  // still alive: ASan would catch a use after free
    }
    tovu::refc_obj<drops_last>* holder;
    int value = 40;
};

TEST(RefcObj, ArrowKeepsObjectAliveWhenTheCallDropsTheLastHandle) {
    tovu::refc_obj<drops_last> h;
    // The object needs the address of h, so h is created empty first and filled here.
    h = new drops_last(&h);
    EXPECT_EQ(h->act(), 41);
    // The arrow's reference ended with the full expression above, and the object was deleted then.
    EXPECT_FALSE(h.bool_test());
}

TEST(RefcObj, ConcurrentCopiesCountExactly) {
    int deaths = 0;
    tovu::refc_obj<tracked> shared(new tracked(&deaths));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Each round makes two copies and drops them again. A single lost update among the 8
            // threads would leave the final count wrong or delete the object early.
            for (int k = 0; k < 20000; ++k) {
                tovu::refc_obj<tracked> copy(shared);
                tovu::refc_obj<tracked> other = copy;
                (void)other->count();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->count(), 2);  // the handle plus the arrow's own
    shared.reset();
    EXPECT_EQ(deaths, 1);
}

// ---------------------------------------------------------------------------
// tovu_abi::refc_obj

// An interface implemented the way plug-ins do: it counts itself.
struct abi_object : tovu_abi::refc_obj_class {
    // The object keeps its own count and logs each call, so the order of adds and releases can be
    // compared afterwards. It lives on the stack, so reaching zero only sets a flag.
    int32_t add_ref() override {
        log += "+";
        return ++count;
    }
    int32_t release() override {
        log += "-";
        // This looks at the watched handle from inside the release it triggered, and is evaluated
        // anew on each release.
        if (watched) handle_empty_at_release = !watched->bool_test();
        int32_t now = --count;
        if (now == 0) destroyed = true;
        return now;
    }
    int32_t count = 0;
    std::string log;
    bool destroyed = false;
    tovu_abi::refc_obj<abi_object>* watched = nullptr;
    bool handle_empty_at_release = false;
};

TEST(AbiRefcObj, CountsOnlyThroughTheInterfaceOperations) {
    abi_object o;
    {
        tovu_abi::refc_obj<abi_object> a(&o);
        tovu_abi::refc_obj<abi_object> b(a);
        // The move makes no call on the object; c takes over b's reference.
        tovu_abi::refc_obj<abi_object> c(std::move(b));
        EXPECT_EQ(o.count, 2);
        a = c;  // same object: adds before it releases
        EXPECT_EQ(o.count, 2);
        EXPECT_FALSE(o.destroyed);
    }
    EXPECT_EQ(o.count, 0);
    EXPECT_TRUE(o.destroyed);
    // The adds come from a, b and the assignment. The assignment then releases once, and a and c
    // release at the end of the block; the moved-from b makes no call.
    EXPECT_EQ(o.log, "+++---");
}

TEST(AbiRefcObj, HandleIsClearedBeforeRelease) {
    abi_object o;
    // The handle lives on the heap so that its destructor can be run on demand while o is still
    // there to record it.
    auto* h = new tovu_abi::refc_obj<abi_object>(&o);
    o.watched = h;
    h->reset();
    EXPECT_TRUE(o.handle_empty_at_release);
    // This takes a new reference, 0 to 1, so that the delete below has one to release.
    h->init_copy(&o);
    delete h;  // the destructor clears too: the object must not see a live handle
    EXPECT_TRUE(o.handle_empty_at_release);
    EXPECT_EQ(o.count, 0);
}

// An empty handle of this kind throws a plain int, for get as well as for the arrow, so a handler
// for tovu::exception would not catch it.
TEST(AbiRefcObj, GetOnEmptyHandleThrowsTheIntegerOne) {
    tovu_abi::refc_obj<abi_object> empty;
    try {
        empty.get();
        FAIL() << "no exception";
    } catch (int e) {
        EXPECT_EQ(e, 1);
    }
    EXPECT_THROW(empty->add_ref(), int);
}

// ---------------------------------------------------------------------------
// tovu::refc

struct counted_value {
    counted_value() { ++alive; }
    // A copy is counted as alive but leaves n at 0, so a value seen through two handles can only
    // come from a shared record.
    counted_value(const counted_value&) { ++alive; }
    ~counted_value() { --alive; }
    int n = 0;
    static int alive;
};
int counted_value::alive = 0;

TEST(Refc, SharedRecordLivesUntilTheLastHandle) {
    {
        // A default-constructed handle is not empty: it makes a record with a value in it and
        // holds the first reference.
        tovu::refc<counted_value> a;
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_EQ(counted_value::alive, 1);
        a->n = 5;
        tovu::refc<counted_value> b(a);
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(b->n, 5);

        // Same record: no count changes.
        b = a;
        a = a;
        EXPECT_EQ(a.use_count(), 2);

        // Another record: b's old record loses one, the new one gains one.
        tovu::refc<counted_value> c;
        EXPECT_EQ(counted_value::alive, 2);
        b = c;
        EXPECT_EQ(a.use_count(), 1);
        EXPECT_EQ(c.use_count(), 2);
        // a was the last handle of the first record, so alive falls from 2 to 1, and the other
        // record is now held by a, b and c.
        a = c;  // a's record goes
        EXPECT_EQ(counted_value::alive, 1);
        EXPECT_EQ(c.use_count(), 3);
    }
    EXPECT_EQ(counted_value::alive, 0);
}

TEST(Refc, ConcurrentCopiesOfOneRecord) {
    tovu::refc<std::atomic<int>> flag;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([flag] {
            for (int k = 0; k < 20000; ++k) {
                tovu::refc<std::atomic<int>> copy(flag);
                // The value itself is atomic, so the threads add to it without a lock and the
                // total must be 8 * 20000 = 160000.
                ++*copy;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(flag->load(), 8 * 20000);
    // Each thread captured a handle by value. Those are gone once the threads are joined, which
    // leaves flag alone.
    EXPECT_EQ(flag.use_count(), 1);
}

// ---------------------------------------------------------------------------
// tovu::refc_voidp

struct voidp_log {
    // The callbacks are plain function pointers and carry no state, so their counts are static and
    // must be reset at the start of each test.
    static int adds;
    static int releases;
    static bool throw_on_release;
    static void add(void*) { ++adds; }
    static void release(void** p) {
        ++releases;
        *p = nullptr;
        // The throw comes after the call is counted and the pointer cleared, so a failing release
        // still shows in releases.
        if (throw_on_release) throw tovu::exception("release failed");
    }
    static void reset() {
        adds = releases = 0;
        throw_on_release = false;
    }
};
int voidp_log::adds = 0;
int voidp_log::releases = 0;
bool voidp_log::throw_on_release = false;

TEST(RefcVoidp, NullPointerCallsNoFunction) {
    voidp_log::reset();
    {
        tovu::refc_voidp empty;
        // Both functions are set although the pointer is null, so a call made despite the null
        // would be counted.
        empty.add_fn = voidp_log::add;
        empty.release_fn = voidp_log::release;
        tovu::refc_voidp copy(empty);
        copy.reset();
    }
    EXPECT_EQ(voidp_log::adds, 0);
    EXPECT_EQ(voidp_log::releases, 0);
}

TEST(RefcVoidp, CopyAddsAndDestructionReleasesSwallowingErrors) {
    voidp_log::reset();
    int thing = 0;
    {
        tovu::refc_voidp a(&thing, voidp_log::add, voidp_log::release);
        tovu::refc_voidp b(a);
        EXPECT_EQ(b.pointer, &thing);
        EXPECT_EQ(voidp_log::adds, 2);
        // Set just before the block ends, so both destructors meet a release that throws. An
        // exception that escaped a destructor would end the program.
        voidp_log::throw_on_release = true;
    }
    EXPECT_EQ(voidp_log::releases, 2);
}

TEST(RefcVoidp, AdoptMoveIntoAndSwapMoveReferencesWithoutCounting) {
    voidp_log::reset();
    int one = 1, two = 2;
    tovu::refc_voidp a(&one, voidp_log::add, voidp_log::release);
    // Filling in the raw record calls nothing, so the reference it stands for is added by hand on
    // the next line. Together with the one a took on one, adds is now 2.
    tovu::refc_voidp_raw raw{&two, voidp_log::add, voidp_log::release};
    voidp_log::add(&two);  // the raw record owns one reference on two

    a.adopt(raw);  // releases one, takes two
    EXPECT_EQ(voidp_log::releases, 1);
    EXPECT_EQ(a.pointer, &two);
    EXPECT_EQ(raw.pointer, nullptr);

    tovu::refc_voidp_raw target;
    a.move_into(target);
    EXPECT_EQ(a.pointer, nullptr);
    EXPECT_EQ(target.pointer, &two);

    tovu::refc_voidp_raw other;
    other.swap(target);
    EXPECT_EQ(other.pointer, &two);
    EXPECT_EQ(target.pointer, nullptr);
    // The reference on two went from raw to a, to target and to other without a call; the single
    // release so far was for one.
    EXPECT_EQ(voidp_log::adds, 2);
    EXPECT_EQ(voidp_log::releases, 1);

    other.reset();
    EXPECT_EQ(other.pointer, nullptr);
    EXPECT_EQ(voidp_log::releases, 2);
}

TEST(RefcVoidp, CarriesACountedObjectThroughItsHandleFunctions) {
    int deaths = 0;
    tracked* t = new tracked(&deaths);
    {
        // The two functions wrap the typed count behind void pointers. They are instantiated for
        // tracked, the type t had when it was passed as void*.
        tovu::refc_voidp token(t, &tovu::refc_obj<tracked>::inc_voidp,
                               &tovu::refc_obj<tracked>::dec_voidp);
        EXPECT_EQ(t->count(), 1);
        tovu::refc_voidp copy(token);
        EXPECT_EQ(t->count(), 2);
        copy.reset();
        EXPECT_EQ(copy.pointer, nullptr);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

// ---------------------------------------------------------------------------
// tovu::object_counter and the counter registration seam

int32_t g_test_live_counter = 0;

struct counted_instance {
    // The member does the counting in its own construction and destruction, so counted_instance
    // needs no code for it.
    tovu::object_counter<&g_test_live_counter> counter;
};

TEST(ObjectCounter, CountsLiveInstancesIncludingCopies) {
    {
        counted_instance a;
        counted_instance b(a);
        std::vector<counted_instance> many(5);
        // a, b and the five elements of the vector make 7. The assignment below creates no
        // instance, so the number stays.
        EXPECT_EQ(tovu::counter_value(&g_test_live_counter), 7);
        b = a;
        EXPECT_EQ(tovu::counter_value(&g_test_live_counter), 7);
    }
    EXPECT_EQ(tovu::counter_value(&g_test_live_counter), 0);
}

std::vector<std::pair<std::string, int32_t*>> g_registered;
void record_counter(const char* name, int32_t* counter) { g_registered.emplace_back(name, counter); }

TEST(ObjectCounter, RegistrationsBeforeTheRegistrarAreHandedOverWhenItIsSet) {
    int32_t a = 0, b = 0, c = 0;
    tovu::register_counter("test_seam_a", &a);
    tovu::register_counter("test_seam_b", &b);
    tovu::register_counter("test_seam_a", &c);  // replaces the address
    g_registered.clear();
    // Setting the registrar delivers what was registered earlier; g_registered is empty just
    // before, so its entries come from this call.
    tovu::set_counter_registrar(record_counter);
    // Counters registered elsewhere in the program may arrive too, so entries are looked up by
    // name. The number of hits shows whether a replaced name was delivered twice.
    auto find = [](const std::string& name) {
        int32_t* found = nullptr;
        int seen = 0;
        for (auto& r : g_registered)
            if (r.first == name) {
                found = r.second;
                ++seen;
            }
        return std::make_pair(found, seen);
    };
    EXPECT_EQ(find("test_seam_a"), std::make_pair(&c, 1));
    EXPECT_EQ(find("test_seam_b"), std::make_pair(&b, 1));

    g_registered.clear();
    tovu::register_counter("test_seam_later", &a);
    // With a registrar set, a registration goes straight to it and earlier ones are not repeated.
    // The check must stop the test on failure because the next line reads element 0.
    ASSERT_EQ(g_registered.size(), 1u);
    EXPECT_EQ(g_registered[0].first, "test_seam_later");
    // Detaches record_counter, so that later registrations do not end up in this test's list.
    tovu::set_counter_registrar(nullptr);
}

// ---------------------------------------------------------------------------
// tovu::object and the registry

struct life_log {
    static std::vector<std::string> events;
};
std::vector<std::string> life_log::events;

// The padding puts part_b at a nonzero offset inside whole, so a pointer to that base differs from
// a pointer to the object.
struct part_a {
    char pad[24] = {};
};
struct part_b {
    ~part_b() { life_log::events.push_back("~part_b"); }
    int value = 7;
};
// part_b lies at an offset inside whole, and has no virtual destructor: only
// whole's own deleter may end the object's life.
struct whole : part_a, part_b {
    // A derived destructor's body runs before its base's, so a proper deletion of whole logs
    // "~whole" and then "~part_b". A deletion through part_b would log only the latter.
    ~whole() { life_log::events.push_back("~whole"); }
    // These elements lie behind part_b and give the tests addresses that only an entry spanning
    // all of whole can cover.
    int extra[4] = {};
};

// init_object runs before a test makes its first handle, and the static log is emptied of events
// from earlier tests.
struct registry_test : ::testing::Test {
    void SetUp() override {
        tovu::init_object();
        life_log::events.clear();
    }
};

// A deleter that records what happens to it.
struct recording_deleter : tovu::i_deleter {
    explicit recording_deleter(std::string name) : name(std::move(name)) {}
    // Nothing is deleted here, so a test using this deleter still owns the object. Use and
    // destruction are logged apart, which tells a deleter that ran from one that was dropped.
    void delete_object() override { life_log::events.push_back(name + ".delete_object"); }
    ~recording_deleter() override { life_log::events.push_back(name + ".destroyed"); }
    std::string name;
};

TEST_F(registry_test, HandlesOfOneAddressOrOfAPointerInsideShareOneCount) {
    whole* w = new whole;
    {
        tovu::object<whole> first(w);
        tovu::object<whole> again(w);
        // A pointer to a member inside the registered range.
        tovu::object<int> inner(&w->extra[2]);
        tovu::object<part_b> base(static_cast<part_b*>(w));
        first = tovu::object<whole>();
        again = tovu::object<whole>();
        inner = tovu::object<int>();
        EXPECT_TRUE(life_log::events.empty());
        // base is now the only handle. The object must be intact, and its end must still go
        // through the deleter registered for whole.
        EXPECT_EQ(base->value, 7);
    }
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"~whole", "~part_b"}));
}

TEST_F(registry_test, BaseRegisteredFirstMovesTheEntryToTheObjectStart) {
    whole* w = new whole;
    part_b* b = w;
    // The case means something only if the base really lies at another address than the object.
    ASSERT_NE(static_cast<void*>(b), static_cast<void*>(w));
    tovu::object<part_b> by_base(b);  // entry at the base, sizeof(part_b) long
    tovu::object<whole> by_start(w);  // same count, entry now at w, full length
    by_base = tovu::object<part_b>();
    EXPECT_TRUE(life_log::events.empty());
    // A pointer into the tail of whole is inside the moved entry's range.
    tovu::object<int> tail(&w->extra[3]);
    // tail alone keeps the object alive now, which works only if its address was found in the
    // widened entry.
    by_start = tovu::object<whole>();
    EXPECT_TRUE(life_log::events.empty());
    tail = tovu::object<int>();
    // One deletion, as a whole.
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"~whole", "~part_b"}));
}

TEST_F(registry_test, ShorterTypeAtTheSameAddressKeepsLengthAndDeleter) {
    whole* w = new whole;
    tovu::object<whole> full(w, new recording_deleter("full"));
    part_a* a = w;  // at offset 0, shorter
    ASSERT_EQ(static_cast<void*>(a), static_cast<void*>(w));
    tovu::object<part_a> shorter(a, new recording_deleter("unused"));
    // The entry keeps its first deleter and destroys the second at once: a handle owns the deleter
    // it is given even if it never uses it.
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"unused.destroyed"}));
    life_log::events.clear();
    full = tovu::object<whole>();
    // The entry still spans whole: a pointer into its tail shares the count.
    tovu::object<int> tail(&w->extra[3]);
    shorter = tovu::object<part_a>();
    tail = tovu::object<int>();
    EXPECT_EQ(life_log::events,
              (std::vector<std::string>{"full.delete_object", "full.destroyed"}));
    // The recording deleter left the object alone, so it is freed here.
    delete w;
}

TEST_F(registry_test, LongerTypeAtTheSameAddressTakesOverTheDeleter) {
    whole* w = new whole;
    part_a* a = w;
    tovu::object<part_a> shorter(a, new recording_deleter("short"));
    tovu::object<whole> full(w);  // its own t_deleter replaces "short"
    // The replaced deleter is destroyed without delete_object being called, so the object stays
    // alive while its entry changes.
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"short.destroyed"}));
    life_log::events.clear();
    // The range grew to whole: its tail shares the count.
    tovu::object<int> tail(&w->extra[3]);
    shorter = tovu::object<part_a>();
    full = tovu::object<whole>();
    EXPECT_TRUE(life_log::events.empty());
    // The last handle is a mere int inside the object, yet its release ends the object as a whole.
    tail = tovu::object<int>();
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"~whole", "~part_b"}));
}

// Registers the same address again from inside the deleter.
struct reregistering_deleter : tovu::i_deleter {
    explicit reregistering_deleter(whole* w) : w(w) {}
    void delete_object() override {
        // Had the old entry survived, this would share it and leave the new
        // deleter unused; a fresh entry ends with these two handles.
        tovu::object<whole> fresh(w, new recording_deleter("fresh"));
        tovu::object<whole> copy(fresh);
        // Logged while fresh and copy still exist, so it comes before "fresh.delete_object", which
        // follows when both go at the closing brace.
        life_log::events.push_back("reregistered");
    }
    whole* w;
};

TEST_F(registry_test, LastReleaseRemovesTheEntryBeforeTheDeleterRuns) {
    whole* w = new whole;
    { tovu::object<whole> h(w, new reregistering_deleter(w)); }
    EXPECT_EQ(life_log::events,
              (std::vector<std::string>{"reregistered", "fresh.delete_object", "fresh.destroyed"}));
    // Neither deleter frees the object, so the test does.
    delete w;
}

TEST_F(registry_test, EmptyHandlesThrowAndCopyAsEmpty) {
    tovu::object<whole> empty;
    EXPECT_EQ(error_of([&] { empty.get(); }), ":Error in 'get'");
    EXPECT_EQ(error_of([&] { (void)empty->value; }), ":Error in 'get'");
    EXPECT_EQ(error_of([&] {
                  // AddRef is called directly here, with the registry lock held around it; copying
                  // a handle, as below, needs no lock from the caller.
                  tovu::object_registry_lock lock;
                  empty.AddRef();
              }),
              ":Error in 'AddRef'");
    whole* none = nullptr;
    uint32_t* cell = nullptr;
    // Release takes the object pointer and the count cell by themselves; with both null it reports
    // the error under its own name.
    EXPECT_EQ(error_of([&] { tovu::object<whole>::Release(none, cell); }),
              ":Error in 'Release'");
    tovu::object<whole> copy(empty);
    EXPECT_FALSE(copy.bool_test());
    copy = empty;
    EXPECT_FALSE(copy.bool_test());
    // A null pointer yields an empty handle, but the deleter is still taken over and destroyed,
    // without delete_object being called.
    tovu::object<whole> null_pointer(nullptr, new recording_deleter("null"));
    EXPECT_FALSE(null_pointer.bool_test());
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"null.destroyed"}));
}

// A member that drops the last outside handle while running.
struct drops_own_handle {
    ~drops_own_handle() { life_log::events.push_back("~drops_own_handle"); }
    int act() {
        // This empties the outside handle, so the arrow's reference is the last one. Reading value
        // below is valid only because of it.
        holder->operator=(tovu::object<drops_own_handle>());
        life_log::events.push_back("still running");
        return value;
    }
    tovu::object<drops_own_handle>* holder = nullptr;
    int value = 9;
};

TEST_F(registry_test, ArrowHoldsAReferenceWhileTheMemberRuns) {
    auto* d = new drops_own_handle;
    tovu::object<drops_own_handle> h(d);
    // holder is set through the raw pointer once h exists, since the object was created before its
    // handle.
    d->holder = &h;
    EXPECT_EQ(h->act(), 9);
    // The destructor is logged last, after act has returned and the arrow's reference has ended.
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"still running", "~drops_own_handle"}));
}

// The deleter runs with the registry lock released: another thread can use
// the registry from inside a destructor.
struct uses_registry_from_another_thread {
    // The second thread needs the registry while this destructor waits for it. If the lock were
    // held during deletion, join would never return and the test would hang rather than fail.
    ~uses_registry_from_another_thread() {
        std::thread t([] {
            auto* other = new part_b;
            tovu::object<part_b> h(other);
            tovu::object<part_b> copy(h);
        });
        t.join();
        // The join orders the two threads, so both can append to the log without a lock, and
        // "~part_b" comes first.
        life_log::events.push_back("~outer");
    }
};

TEST_F(registry_test, DeleterRunsOutsideTheRegistryLock) {
    { tovu::object<uses_registry_from_another_thread> h(new uses_registry_from_another_thread); }
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"~part_b", "~outer"}));
}

TEST_F(registry_test, ConcurrentCopiesAndInteriorHandles) {
    whole* w = new whole;
    tovu::object<whole> root(w);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&root, w, i] {
            for (int k = 0; k < 5000; ++k) {
                tovu::object<whole> copy(root);
                // The raw pointer w stays valid because root holds the object until the threads
                // are joined. Each such handle must find the entry of whole while others are being
                // added and removed.
                tovu::object<int> inner(&w->extra[i % 4]);
                // Other objects come and go meanwhile.
                tovu::object<part_a> scratch(new part_a);
                tovu::object<part_a> scratch_copy = scratch;
                (void)copy->extra[0];
            }
        });
    for (auto& t : threads) t.join();
    // part_a logs nothing, so an event at this point would mean that whole was deleted early.
    EXPECT_TRUE(life_log::events.empty());
    root = tovu::object<whole>();
    EXPECT_EQ(life_log::events, (std::vector<std::string>{"~whole", "~part_b"}));
}

}  // namespace
