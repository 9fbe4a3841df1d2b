/*
 * Turns a join plan into per-level links, pairing each level's own link with its successor's.
 */
#include "level.h"

LevelLinks LinksOf(const JoinPlan& plan, std::size_t level) {
  const std::size_t attributes = plan.tables[level]->getAttributeCount();
  LevelLinks links;
  if (level > 0) links.link = plan.link(level);
  // For a last level of 3 attributes, probeFirst is 3, one past payloadLast.
  links.next = level + 1 < plan.tables.size() ? plan.link(level + 1) : LinkKey{0, attributes};
  links.payloadLast = attributes - 1;
  return links;
}

std::vector<LevelPlan> LinkedPlans(const JoinPlan& plan) {
  std::vector<LevelPlan> plans(plan.tables.size());
  for (std::size_t level = 0; level < plans.size(); ++level) {
    // Assigns the base part alone, so table and index stay null.
    static_cast<LevelLinks&>(plans[level]) = LinksOf(plan, level);
  }
  return plans;
}
