// The package page is made of sections; later parts of the system add theirs here (review and
// chain, check and publish, preview links) without touching the page itself. A section gets the
// current package view and a function that reloads it.
import type { ComponentChildren } from 'preact';
import type { PackageView } from './api';

export interface PackageSection {
  id: string;
  // Sections are shown in ascending order: details 0, items 100, files 200, comments 300, log 400.
  order: number;
  render: (view: PackageView, reload: () => Promise<unknown>) => ComponentChildren;
}

export const packageSections: PackageSection[] = [];

export function addPackageSection(s: PackageSection) {
  packageSections.push(s);
  packageSections.sort((a, b) => a.order - b.order);
}
