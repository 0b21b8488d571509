// Entry point of the trelvo._core extension: each topic registers its functions.
#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "trelvo/parallel.hpp"

namespace nb = nanobind;

NB_MODULE(_core, m) {
    m.doc() = "trelvo's compiled numeric engine";
    m.def("default_thread_count", &trelvo::default_thread_count,
          "Worker threads used when a kernel is called with n_threads <= 0.");
    m.def("loaded_objects_stamp", &trelvo::loaded_objects_stamp,
          "A number that changes whenever a shared object is loaded or unloaded; 0 where unknown.");
    bind_leaf_distance(m);
    bind_energy(m);
    bind_indep(m);
    bind_kmedoids(m);
    bind_segment(m);
    bind_cutoffs(m);
    bind_relu_regions(m);
    bind_tree_effects(m);
    bind_glmtree(m);
    bind_text_match(m);
}
