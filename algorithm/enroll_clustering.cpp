/*
 * Clustering of the stored enrolment images into sub-templates: the image
 * linked to most others seeds a cluster, the images linked to it are aligned
 * onto it and merged, and images that join no cluster become sub-templates
 * of their own.
 */
#include <cstring>

#include "algorithm/algo_memory.h"
#include "algorithm/enroll_engine.h"
#include "algorithm/feature_record.h"
#include "algorithm/matching.h"

namespace {

constexpr int32_t SEED_MIN_LINKS = 2;
constexpr int32_t SEED_MIN_LINKS_MANY = 3;   /* with this many images stored or more: */
constexpr int32_t MANY_IMAGES = 6;

/* A copy of the first n rows and columns of the link matrix, same layout. */
uint8_t** copy_links(const enroll_working_context* ctx, int32_t n) {
    const uint32_t rows = static_cast<uint32_t>(n);
    uint8_t** copy = static_cast<uint8_t**>(algo_calloc(1, rows * sizeof(uint8_t*) + rows * rows));
    if (copy == nullptr) return nullptr;
    uint8_t* area = reinterpret_cast<uint8_t*>(copy + rows);
    for (uint32_t i = 0; i < rows; ++i) {
        copy[i] = area + static_cast<size_t>(i) * rows;
        std::memcpy(copy[i], ctx->links[i], rows);
    }
    return copy;
}

/* Adds a sub-template to the template, or frees it when the template is full. */
void add_sub_template(enroll_template* enrolled, feature_record* sub) {
    const int32_t limit = enrolled->capacity < MAX_SUB_TEMPLATES ? enrolled->capacity : MAX_SUB_TEMPLATES;
    if (enrolled->count < limit) enrolled->sub_templates[enrolled->count++] = sub;
    else feature_free(sub);
}

}  // namespace

int32_t pick_cluster_seed(const enroll_working_context* ctx, uint8_t* const* links, uint8_t mark) {
    const int32_t n = ctx->count;
    int32_t seed = -1;
    int32_t most = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (ctx->marks[i] != mark || ctx->images[i] == nullptr) continue;
        int32_t linked = 0;
        for (int32_t j = 0; j < n; ++j)
            if (ctx->marks[j] == mark && links[i][j] > 0) ++linked;
        if (linked > most) {
            most = linked;
            seed = i;
        }
    }
    const int32_t needed = n >= MANY_IMAGES ? SEED_MIN_LINKS_MANY : SEED_MIN_LINKS;
    return most >= needed ? seed : -1;
}

feature_record* enroll_merge_linked_images(feature_record* cluster, int32_t seed, uint8_t** links,
                                           enroll_working_context* ctx, const int32_t* params) {
    const int32_t n = ctx->count;
    for (int32_t k = 0; k < n; ++k) {
        feature_record* image = ctx->images[k];
        const match_result* record = ctx->pair_records[seed][k];
        const int8_t* lives = ctx->pair_lives[seed][k];
        if (ctx->marks[k] != MARK_FREE || links[seed][k] == 0 || image == nullptr || record == nullptr) continue;
        feature_rotate_pixels(image, record->rotation);
        feature_translate(image, record->dx, record->dy);
        for (int32_t i = 0; i < image->count; ++i) image->keypoints[i]->life = lives[i];
        /* The record's reference side is the stored seed image: replacements
         * of paired keypoints land there, not in the cluster copy. */
        feature_record* grown = merge_and_append(cluster, image, record, MERGE_CLUSTER, params);
        if (grown == nullptr) continue;
        cluster = grown;
        feature_free(image);
        ctx->images[k] = nullptr;
        ctx->marks[k] = MARK_MERGED;
        for (int32_t i = 0; i < n; ++i) {
            links[k][i] = 0;
            links[i][k] = 0;
        }
    }
    return cluster;
}

void enroll_cluster_images(enroll_working_context* ctx, enroll_template* enrolled, const int32_t* params) {
    const int32_t n = ctx->count;
    if (ctx->images == nullptr || ctx->marks == nullptr) return;
    std::memset(ctx->marks, MARK_FREE, ctx->capacity);
    uint8_t** links = n > 0 ? copy_links(ctx, n) : nullptr;
    while (links != nullptr) {
        const int32_t seed = pick_cluster_seed(ctx, links, MARK_FREE);
        if (seed < 0) break;
        ctx->marks[seed] = MARK_SEED;
        feature_record* cluster = feature_clone(ctx->images[seed]);
        if (cluster == nullptr) break;
        const int32_t seed_count = cluster->count;
        cluster = enroll_merge_linked_images(cluster, seed, links, ctx, params);
        const bool grew = cluster->count > seed_count;
        add_sub_template(enrolled, cluster);
        if (!grew) break;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (ctx->marks[i] != MARK_FREE || ctx->images[i] == nullptr) continue;
        add_sub_template(enrolled, ctx->images[i]);
        ctx->images[i] = nullptr;
    }
    algo_free(links);
}
