#include "tovu-rpt/refc_ex.h"

namespace tovu {

refc_obj_class_ex::refc_obj_class_ex() : m_weak(new refc_obj_class_weak_data(this)) {}

refc_obj_class_ex::~refc_obj_class_ex() {
    // noexcept by default: a failing mutex ends the process here.
    refc_obj<refc_obj_class_weak_data> record = m_weak;
    record->m_mutex.lock();
    record->m_object = nullptr;
    record->m_mutex.unlock();
    m_weak.reset();
}

bool refc_obj_class_ex::handles_own_release() { return false; }

void refc_obj_ex_default_destroy::release(refc_obj_class_ex* object) noexcept {
    // The temporary reference keeps the record (and its mutex) valid up to
    // the unlock, even when another thread frees the object right after.
    refc_obj<refc_obj_class_weak_data> record = object->m_weak;
    refc_obj_class_weak_data* r = record.get();
    r->m_mutex.lock();
    const bool last = object->m_refc.add(-1) == 0;
    if (last) r->m_object = nullptr;
    r->m_mutex.unlock();
    record.reset();
    if (last && !object->handles_own_release()) delete object;
}

}  // namespace tovu
