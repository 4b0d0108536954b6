// The package page is made of sections; later parts of the system add theirs here (review and
// chain, check and publish, preview links) without touching the page itself. A section gets the
// current package view, a function that reloads it and the page's own actions.
import type { ComponentChildren } from 'preact';
import type { PackageView } from './api';

export interface PageActions {
  // Opens the object picker.
  pick: () => void;
}

export interface PackageSection {
  id: string;
  // Sections are shown in ascending order within their place: the next step on top, then the
  // main column (objects, preview, activity) and the side column (chain, files, links).
  order: number;
  render: (view: PackageView, reload: () => Promise<unknown>, page: PageActions) => ComponentChildren;
}

export const packageSections: PackageSection[] = [];

export function addPackageSection(s: PackageSection) {
  packageSections.push(s);
  packageSections.sort((a, b) => a.order - b.order);
}

// What stands at the foot of the objects and their changes (the review's approve and reject).
export const itemsFoot: { render: ((view: PackageView, reload: () => Promise<unknown>) => ComponentChildren) | null } = { render: null };
