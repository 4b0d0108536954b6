// The package page's sections, all of them, in the order shown: the next step on top, then, within
// their column, the objects with their changes, the preview and the activity on the left and the
// details, the chain, the files and the links on the right (Package.tsx places them). A section
// gets the current package view, a function that reloads it and the page's own context.
import type { ComponentChildren } from 'preact';
import { PackagePreview } from '../preview/PackagePreview';
import { Links } from '../preview/Links';
import { ReviewFoot } from '../review/actions';
import { NextStep } from '../review/NextStep';
import { Published } from '../review/Publish';
import { Review } from '../review/Review';
import type { PackageView } from './api';
import { Activity } from './Activity';
import { Details } from './Details';
import { Files } from './Files';
import { Items } from './Items';

export interface PageContext {
  // Opens the object picker.
  pick: () => void;
  // The object or comment that the address points at.
  focusItem?: number;
  focusComment?: number;
}

export interface PackageSection {
  id: string;
  render: (view: PackageView, reload: () => Promise<unknown>, page: PageContext) => ComponentChildren;
}

export const packageSections: readonly PackageSection[] = [
  { id: 'next', render: (v, r, page) => <NextStep view={v} reload={r} pick={page.pick} /> },
  { id: 'details', render: (v) => <Details view={v} /> },
  { id: 'review', render: (v) => <Review view={v} /> },
  { id: 'published', render: (v) => <Published view={v} /> },
  {
    id: 'items',
    // The review's approve and reject stand at the foot of the objects and their changes.
    render: (v, r, page) => <Items view={v} reload={r} focusItem={page.focusItem} onPick={page.pick} foot={<ReviewFoot view={v} reload={r} />} />,
  },
  { id: 'preview', render: (v) => <PackagePreview view={v} /> },
  { id: 'files', render: (v, r) => <Files view={v} reload={r} /> },
  { id: 'links', render: (v) => <Links view={v} /> },
  { id: 'activity', render: (v, r, page) => <Activity view={v} reload={r} focusComment={page.focusComment} /> },
];
