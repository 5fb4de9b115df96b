// vorqjson::i_dom: a JSON document that tells its sinks which paths changed.
//
// One root element behind a recursive lock, changed by path. A change is
// expanded into every concrete path it touches, applied in path order, and
// delivered to each sink registered at a path that is a boundary prefix of a
// changed path ("" hears everything; "a" hears "a", "a.b" and "a[0]" but
// not "ab"), as change records relative to the sink's path. A batch
// (create_modify) makes many changes one delivery.
//
// Sinks are called on the changing thread with the document's lock held, so
// a sink may read or change the same document (a change from inside notify
// is applied and delivered at once); it must not wait for another thread
// that needs the document.
#pragma once

#include <string>
#include <vector>

#include "tovu-rpt/refc.h"
#include "tovu-rpt/vorqjson.h"

namespace vorqjson {

class i_dom_notify_sink : public virtual tovu::refc_obj_class {
public:
    // changes: paths relative to the registered path ("" for the path
    // itself, else beginning with "." or "["), values new (null: deleted).
    virtual void notify(const std::vector<modify>& changes) = 0;
    ~i_dom_notify_sink() override;
};

class i_dom : public tovu::refc_obj_class {
public:
    // A batch of changes under a path prefix. It holds the document's lock
    // from create_modify until commit, cancel or its destruction, and must be
    // used and ended on the thread that created it. The caller deletes it.
    class i_modify {
    public:
        // Destroying a batch that is not spent unlocks without applying.
        virtual ~i_modify();
        // The live element at prefix + path (recorded changes are not
        // visible yet), or null. Throws "get" once the batch is spent.
        virtual const element* c_get(const std::string& path) = 0;
        // Records a change of prefix + path and returns its value for the
        // caller to fill; left null, it deletes the path. Valid until the
        // next get on this batch.
        virtual element& get(const std::string& path) = 0;
        // Drop the changes / apply them as one delivery; both then unlock and
        // let go of the document. A spent batch ignores both.
        virtual void cancel() = 0;
        virtual void commit() = 0;
    };

    // Registers sink at path (an empty handle is ignored). With initial and
    // an element at the path, the sink at once receives ("", a copy), after
    // the lock is released.
    virtual void add_notify(const std::string& path, const tovu::refc_obj<i_dom_notify_sink>& sink,
                            bool initial) = 0;
    virtual void remove_notify(const std::string& path, const tovu::refc_obj<i_dom_notify_sink>& sink) = 0;
    // A null value deletes the path. Every sink concerned is called even when
    // one throws; the first exception then leaves set (or commit).
    virtual void set(const std::string& path, const element& value) = 0;
    virtual void set_number(const std::string& path, long long value) = 0;
    virtual void set_string(const std::string& path, const std::string& value) = 0;
    // A copy of the element at path, or null.
    virtual element get(const std::string& path) = 0;
    // The number / string (kind 1 only) at path, else def; found tells which.
    virtual long long get_number(const std::string& path, bool* found, long long def) = 0;
    virtual std::string get_string(const std::string& path, bool* found, const std::string& def) = 0;
    // Replaces out with the HTML dump of the root.
    virtual void dump_html(std::string& out) = 0;
    virtual i_modify* create_modify(const std::string& prefix) = 0;
};

// A new document holding a copy of initial, with no sinks.
tovu::refc_obj<i_dom> create_dom(const element& initial);

// prefix "." path; either alone when the other is empty, and no "." added
// when prefix ends with one or path begins with one ("a" + "[2]" is "a.[2]",
// which addresses a[2]).
std::string prefix_path(const std::string& prefix, const std::string& path);

}  // namespace vorqjson
