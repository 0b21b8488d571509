// Registration functions of the binding topics, called from module.cpp.
#pragma once

#include <nanobind/nanobind.h>

void bind_leaf_distance(nanobind::module_& m);
void bind_energy(nanobind::module_& m);
void bind_indep(nanobind::module_& m);
void bind_kmedoids(nanobind::module_& m);
void bind_segment(nanobind::module_& m);
void bind_cutoffs(nanobind::module_& m);
void bind_relu_regions(nanobind::module_& m);
void bind_tree_effects(nanobind::module_& m);
void bind_glmtree(nanobind::module_& m);
void bind_text_match(nanobind::module_& m);
